// What the object's files share about the engine's connection arrays.
#pragma once

#include <windows.h>

// First connection of a connection array, or null when the array or its
// first entry is missing: the engine passes arrays, but a broken caller must
// never make the object fault the engine's process.
template <class Connection>
Connection* firstConnection(UINT32 count, Connection** connections) {
    return count == 0 || connections == nullptr ? nullptr : connections[0];
}
