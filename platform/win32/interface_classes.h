// COM interfaces have no destructor by design (objects end through Release),
// so a class that implements one trips -Wnon-virtual-dtor although its own
// destructor is virtual. Wrap such class definitions in these two macros.
#pragma once

#define WIN32_BEGIN_INTERFACE_CLASSES \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wnon-virtual-dtor\"")
#define WIN32_END_INTERFACE_CLASSES _Pragma("GCC diagnostic pop")
