// The .Call routines the package's R code reaches as morvel:::C_mv_<name>. Every argument and
// result is an R object; argument errors are plain R errors.
#pragma once

#include "binding/r_api.h"

extern "C" {

// Error codes and their condition classes.
SEXP C_mv_condition_classes(SEXP code);
SEXP C_mv_error_codes(void);
SEXP C_mv_code_retryable(SEXP code);

// Secret names and redaction.
SEXP C_mv_redact_url(SEXP x, SEXP extra);
SEXP C_mv_redact_form(SEXP x, SEXP extra);
SEXP C_mv_is_secret_header(SEXP names, SEXP extra);
SEXP C_mv_is_secret_param(SEXP names, SEXP extra);

}
