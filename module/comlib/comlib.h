// The COM class library layer: objects, class factory, module, registrar,
// type-library registration and the worker thread.
#pragma once

#include "comlib/sync.h"
#include "comlib/object.h"
#include "comlib/factory.h"
#include "comlib/module.h"
#include "comlib/module_path.h"
#include "comlib/registrar.h"
#include "comlib/typelib.h"
#include "comlib/worker_thread.h"
