#pragma once

// Every OS call of the program, by concern (core/platform/): include the header of the concern
// you use rather than this one.

#include "core/platform/file_info.h"
#include "core/platform/file_io.h"
#include "core/platform/file_names.h"
#include "core/platform/folders.h"
#include "core/platform/network.h"
#include "core/platform/process.h"
#include "core/platform/random.h"
