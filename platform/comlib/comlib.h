// The COM class library layer: objects, class factory, module, registrar,
// type-library registration and the worker thread.
#pragma once

#include "platform/comlib/factory.h"
#include "platform/comlib/module.h"
#include "platform/comlib/module_path.h"
#include "platform/comlib/object.h"
#include "platform/comlib/registrar.h"
#include "platform/comlib/sync.h"
#include "platform/comlib/typelib.h"
#include "platform/comlib/worker_thread.h"
