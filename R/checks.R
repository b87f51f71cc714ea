# Argument checks of the exported functions. A failed check signals an `mv_argument_error` that
# names the exported function and the argument at fault, with the user's call as its call.
#
# Every check takes `call`, the call of the exported function. Its default, sys.call(-1), is the
# call of the check's caller, and is evaluated only when the check fails, so passing checks cost
# nothing. A helper that checks on behalf of an exported function takes `call` the same way and
# passes it on, so the error still names the function the user called.

# Signals the argument error: `what` completes "`arg` must be ...".
arg_error <- function(arg, what, call = sys.call(-1)) {
  arg_stop(arg, sprintf("`%s` must be %s", arg, what), call)
}

# An argument error with a message of its own (which should name `arg`).
arg_stop <- function(arg, message, call) {
  fn <- call_function_name(call)
  condition <- structure(
    class = c("mv_argument_error", "morvel_error", "error", "condition"),
    list(
      message = if (is.null(fn)) message else sprintf("%s(): %s", fn, message),
      call = call,
      arg = arg,
      fn = fn
    )
  )
  stop(condition)
}

# The name of the function a call calls: `f` for f(...), morvel::f(...) and morvel:::f(...);
# NULL for a call of an anonymous function (do.call() with a function, say).
call_function_name <- function(call) {
  if (!is.call(call)) return(NULL)
  head <- call[[1L]]
  if (is.call(head) && length(head) == 3L && as.character(head[[1L]]) %in% c("::", ":::")) {
    head <- head[[3L]]
  }
  if (is.name(head)) as.character(head) else NULL
}

check_request <- function(req, arg = "req", call = sys.call(-1)) {
  if (!inherits(req, "mv_request")) arg_error(arg, "a request made by mv_request()", call)
}

# A pool must still hold its native pool: one read back with readRDS() (or made in another
# process) has none, and a request would otherwise go out quietly without any pool.
pool_usable <- function(pool) isTRUE(.Call(C_mv_pool_valid, .subset2(pool, "handle")))

pool_unusable_text <- "no longer usable (read back from a file or made in another R session)"

check_usable_pool <- function(pool, arg = "pool", call = sys.call(-1)) {
  check_pool(pool, arg, call)
  if (!pool_usable(pool)) {
    arg_stop(arg, sprintf("`%s` is %s; make a new one with mv_pool_new()", arg,
                          pool_unusable_text), call)
  }
}

check_request_pool <- function(req, arg = "req", call = sys.call(-1)) {
  pool <- .subset2(req, "pool")
  if (!is.null(pool) && !pool_usable(pool)) {
    arg_stop(arg, sprintf("`%s` names a pool that is %s; give it a new one with %s",
                          arg, pool_unusable_text, "mv_pool(req, mv_pool_new())"), call)
  }
  # The request's cookie jar is a native handle too, with the same lifetime.
  jar <- .subset2(req, "cookies")
  if (!is.null(jar) && !cookie_jar_usable(jar)) {
    arg_stop(arg, sprintf("`%s` names a cookie jar that is %s; give it a new one with %s",
                          arg, pool_unusable_text, "mv_cookies(req, mv_cookie_jar(path))"), call)
  }
}

check_response <- function(resp, arg = "resp", call = sys.call(-1)) {
  if (!inherits(resp, "mv_response")) arg_error(arg, "a response returned by mv_perform()", call)
}

check_pool <- function(pool, arg = "pool", call = sys.call(-1)) {
  if (!inherits(pool, "mv_pool")) arg_error(arg, "a pool made by mv_pool_new()", call)
}

check_stream <- function(stream, arg = "stream", call = sys.call(-1)) {
  if (!inherits(stream, "mv_stream")) arg_error(arg, "a stream made by mv_stream_open()", call)
}

check_string <- function(x, arg, call = sys.call(-1)) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    arg_error(arg, "a single non-NA string", call)
  }
}

check_flag <- function(x, arg, call = sys.call(-1)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) arg_error(arg, "TRUE or FALSE", call)
}

check_number <- function(x, arg, min = 0, call = sys.call(-1)) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < min) {
    arg_error(arg, sprintf("a single number >= %s", format(min)), call)
  }
}

# One of `choices`, as match.arg() takes it: the whole default means its first value, and a unique
# prefix is enough. Returns the choice.
check_choice <- function(x, choices, arg, call = sys.call(-1)) {
  if (identical(x, choices)) return(choices[[1L]])
  choice <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA_integer_
  if (is.na(choice)) {
    quoted <- sprintf("\"%s\"", choices)
    arg_error(arg, paste(paste(quoted[-length(quoted)], collapse = ", "), "or",
                         quoted[[length(quoted)]]), call)
  }
  choices[[choice]]
}

check_finite <- function(x, arg, call = sys.call(-1)) {
  check_number(x, arg, min = 0, call = call)
  if (!is.finite(x)) arg_error(arg, "a single finite number >= 0", call)
}

# Seconds that the library takes in milliseconds, as a C int.
check_seconds <- function(x, arg, call = sys.call(-1)) {
  check_number(x, arg, min = 0.001, call = call)
  if (x * 1000 > .Machine$integer.max) arg_error(arg, "at most 2147483 seconds", call)
}

# Character vectors of names (secret parameters or headers): NULL or non-NA strings.
check_names_or_null <- function(x, arg, call = sys.call(-1)) {
  if (!is.null(x) && (!is.character(x) || anyNA(x))) {
    arg_error(arg, "NULL or a character vector without NA", call)
  }
}

# Named ... arguments as a list; every one must have a non-empty name.
named_dots <- function(..., arg = "...", call = sys.call(-1)) {
  values <- list(...)
  if (length(values) == 0L) return(values)
  nms <- names(values)
  if (is.null(nms) || any(!nzchar(nms)) || anyNA(nms)) {
    arg_error(arg, "named arguments", call)
  }
  values
}

# A value as an error message names it: a single plain value as R writes it, else what it is.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.object(x)) return(sprintf("an object of class \"%s\"", class(x)[[1L]]))
  if (is.atomic(x) && length(x) == 1L) return(paste(deparse(x), collapse = ""))
  if (is.list(x)) return("a list")
  if (is.function(x)) "a function" else sprintf("a %s vector", mode(x))
}
