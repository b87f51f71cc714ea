# Request failures reach R through mv_stop_from_c, which the native library calls with the
# fields of its error record. The condition's classes come from the same table the library uses,
# so R code can catch, say, every TLS failure with "mv_tls_error".
mv_stop_from_c <- function(code, message, url, phase, native_source, native_code) {
  stop(mv_condition_from_c(code, message, url, phase, native_source, native_code))
}

# The condition of a failed request without signalling it, for a request of a parallel batch.
mv_condition_from_c <- function(code, message, url, phase, native_source, native_code) {
  classes <- tryCatch(
    .Call(C_mv_condition_classes, code),
    error = function(e) c("mv_error", "morvel_error", "error", "condition")
  )
  structure(
    class = classes,
    list(
      message = message,
      call = NULL,
      code = code,
      phase = phase,
      url = url,
      native_source = native_source,
      native_code = native_code
    )
  )
}
