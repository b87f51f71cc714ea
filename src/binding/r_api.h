// The one way binding code includes R. R_NO_REMAP keeps R's short macro names (length, error,
// ...) out of the library's namespace.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
