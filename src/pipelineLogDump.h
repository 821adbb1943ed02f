// The dump's writer and quoting, under the header name the recorder includes: they live in
// pipelineLogOutput.h, below the dump, so that the value warnings can use them too.
#pragma once

#include "pipelineLogOutput.h"
