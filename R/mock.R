# Responses made in R, for tests and examples that must run without a network.

#' Make a response without a request
#'
#' `mv_response()` builds a response object that every `mv_resp_*()` reader takes like one from
#' [mv_perform()]: the status, the header fields and the body are the ones given, the version is
#' HTTP/1.1, and nothing was timed or traced. It is what a mock returns (see [with_mv_mock()]),
#' and the way to try code that reads responses without a server.
#'
#' @param status The status code, a whole number from 100 to 999.
#' @param headers The header fields: a named character vector or list (`c("Content-Type" =
#'   "text/plain")`), or unnamed `"Name: value"` strings; `NULL` for none. A name may repeat.
#' @param body The body: a raw vector, or a string (sent as its UTF-8 bytes).
#' @param url The URL the response says it came from. A mock's response made without one takes
#'   the URL and the method of the request it answers (see [with_mv_mock()]).
#' @param method The request method it answers.
#' @return A response (class `mv_response`).
#' @examples
#' resp <- mv_response(200, c("Content-Type" = "application/json"), '{"id": 7}')
#' mv_resp_status(resp)
#' mv_resp_json(resp)$id
#' mv_response(404, "Content-Type: text/plain", "not here")
#' @export
mv_response <- function(status = 200L, headers = NULL, body = raw(), url = "https://example.com/",
                        method = "GET") {
  if (!is.numeric(status) || length(status) != 1L || is.na(status) || status != round(status) ||
      status < 100 || status > 999) {
    arg_error("status", "one whole number from 100 to 999")
  }
  call <- sys.call()
  headers <- response_headers_arg(headers, call)
  if (is.character(body)) {
    if (length(body) != 1L || is.na(body)) arg_error("body", "a raw vector or one string")
    body <- charToRaw(enc2utf8(body))
  } else if (!is.raw(body)) {
    arg_error("body", "a raw vector or one string")
  }
  check_string(url, "url")
  check_string(method, "method")
  result <- list(status = as.integer(status), headers = headers, body = body, url = url,
                 tls_version = NULL, redirects = 0L, tls_cipher = NULL, remote_ip = NULL,
                 trust_backend = NULL, reused_connection = FALSE, proxy_used = FALSE,
                 http_minor = 1L, timings_ms = NULL, trace = NULL, http_major = 1L,
                 trailers = character(0), stream = NULL, method = toupper(method),
                 tls_resumed = FALSE)
  as_response(result, mv_request(url))
}

# Header fields given to mv_response() as a named character vector.
response_headers_arg <- function(headers, call) {
  if (is.null(headers)) return(stats::setNames(character(0), character(0)))
  if (is.list(headers)) {
    if (!all(vapply(headers, function(v) is.character(v) && length(v) == 1L && !is.na(v), TRUE))) {
      arg_error("headers", "a list of single strings", call)
    }
    headers <- unlist(headers)
  }
  if (!is.character(headers) || anyNA(headers)) {
    arg_error("headers", "a character vector or a list of strings", call)
  }
  if (length(headers) == 0L) return(stats::setNames(character(0), character(0)))
  nm <- names(headers)
  if (is.null(nm) || all(!nzchar(nm))) {
    colon <- regexpr(":", headers, fixed = TRUE)
    if (any(colon < 2L)) {
      arg_error("headers", "\"Name: value\" strings when it has no names", call)
    }
    nm <- substr(headers, 1L, colon - 1L)
    headers <- trimws(substring(headers, colon + 1L))
  } else if (any(!nzchar(nm))) {
    arg_error("headers", "named for every field or for none", call)
  }
  if (any(grepl("[^!#$%&'*+.^_`|~0-9A-Za-z-]", nm)) || any(grepl("[\r\n\001-\010\016-\037]", headers))) {
    arg_stop("headers", "`headers` holds a field name or value that HTTP does not allow", call)
  }
  stats::setNames(unname(headers), nm)
}

# Mocks. `the$mock` is NULL or list(fun, from), from naming the function that set it for the
# errors about what it returns; every perform looks it up once and goes on as before when it is
# NULL, so an unmocked session pays one lookup.

#' Answer requests with a mock instead of the network
#'
#' `with_mv_mock()` evaluates `code` with every request answered by `mock`; `local_mv_mock()` sets
#' `mock` until the function that called it returns (or, in a test, until the test ends), as the
#' `local_*()` functions of withr and testthat do. Every way of performing goes through the mock:
#' [mv_perform()] (downloads too), [mv_perform_parallel()], [mv_perform_promise()],
#' [mv_perform_stream()] and [mv_stream_open()].
#'
#' `mock` is called with each request, as built, and returns a response, usually one made by
#' [mv_response()] (a performed one will do as well), or `NULL` to let that request go out over
#' the network. Anything else is an `mv_argument_error` naming the mock. While the mock runs no
#' mock is set, so a mock may perform requests of its own, over the network. To answer a
#' sequence of responses, return them in turn from a closure that counts its calls (see the
#' examples).
#'
#' A mocked response is used as the response of the request:
#' * When it was made by [mv_response()] without a `url`, it gets the request's URL and method,
#'   and the request's secret names, so it prints as that request's response would.
#' * It is final: the request's [mv_retry()] policy is not applied, its [mv_cache()] is not
#'   consulted or filled, and [mv_throttle()] does not wait for it. Status errors are: under
#'   [mv_error_on_status()] a mocked 404 signals `mv_http_client_error` as a real one does, and
#'   counts as a failed request for `on_error` of [mv_perform_parallel()].
#' * A download writes its body to the file, replacing it only for a 2xx status, and the response
#'   has an empty body, as for a real download. A stream reads the body from memory; a body
#'   callback gets it in pieces of at most 64 KiB.
#'
#' An error that the mock signals comes out of the perform as the failure of the request would:
#' [mv_perform()] signals it, a promise is rejected with it, and [mv_perform_parallel()] treats it
#' as that request's failure under its `on_error`. So a mock can stand for a failed request by
#' signalling a condition of the classes in [morvel_conditions].
#'
#' In [mv_perform_parallel()] each request is put to the mock in order before anything is sent;
#' those it answers are done, and the others go out together in one batch. A mocked failure that
#' ends the batch (`on_error = "stop"` or `"return"`) ends it before anything is sent.
#'
#' Mocks nest: the innermost one answers, and the one outside it is back when it ends, also when
#' `code` fails. [mv_last_request()] and [mv_last_response()] see mocked requests too.
#'
#' `local_mv_mock()` takes itself away with [on.exit()] in `env`'s frame, so a later `on.exit()`
#' there without `add = TRUE` takes that away too; use `add = TRUE`, as always with `local_*()`
#' functions. At top level (`env` the global environment) nothing ends, and the mock stays until
#' another is set: `local_mv_mock(NULL)` takes it away.
#'
#' @param mock A function of one argument, the request, returning a response or `NULL`; or `NULL`
#'   for no mock (every request goes out).
#' @param code Code to evaluate with the mock set.
#' @param env The environment whose end takes the mock away again; the caller's by default.
#' @return `with_mv_mock()`: the value of `code`. `local_mv_mock()`: the mock that was set
#'   before, invisibly.
#' @seealso [mv_response()] to make the responses, [mv_last_request()] to look at what was asked.
#' @examples
#' # A small wrapper of an API, as a package would have it.
#' user_name <- function(id) {
#'   req <- mv_request(paste0("https://api.example/users/", id)) |> mv_error_on_status()
#'   mv_resp_json(mv_perform(req))$name
#' }
#'
#' # Its tests need no server: the mock answers by URL.
#' users_api <- function(req) {
#'   if (endsWith(req$url, "/users/1")) {
#'     mv_response(200, c("Content-Type" = "application/json"), '{"name": "Ann"}')
#'   } else {
#'     mv_response(404)
#'   }
#' }
#' with_mv_mock(users_api, user_name(1))
#' with_mv_mock(users_api, tryCatch(user_name(2), mv_http_client_error = function(e) e$status))
#'
#' # What the wrapper asked for.
#' with_mv_mock(users_api, user_name(1))
#' mv_last_request()
#'
#' # A sequence of answers: a closure that counts its calls.
#' answers <- list(mv_response(503), mv_response(200, body = "ok"))
#' calls <- 0
#' in_turn <- function(req) {
#'   calls <<- calls + 1
#'   answers[[min(calls, length(answers))]]
#' }
#' with_mv_mock(in_turn, {
#'   first <- mv_perform(mv_request("https://api.example/job"))
#'   second <- mv_perform(mv_request("https://api.example/job"))
#' })
#' c(mv_resp_status(first), mv_resp_status(second))
#'
#' # In a function (or a test), local_mv_mock() lasts until it returns.
#' status_of <- function(url) {
#'   local_mv_mock(function(req) mv_response(204))
#'   mv_resp_status(mv_perform(mv_request(url)))
#' }
#' status_of("https://api.example/ping")
#' @export
with_mv_mock <- function(mock, code) {
  old <- mock_set(mock, "with_mv_mock")
  on.exit(the$mock <- old)
  code
}

#' @rdname with_mv_mock
#' @export
local_mv_mock <- function(mock, env = parent.frame()) {
  if (!is.environment(env)) arg_error("env", "an environment")
  old <- mock_set(mock, "local_mv_mock")
  restore <- function() the$mock <- old
  # What withr::defer() does: on.exit() registered in env's frame, before the exits registered
  # earlier, so nested mocks come off in the reverse order of their setting.
  do.call(base::on.exit, list(as.call(list(restore)), add = TRUE, after = FALSE), envir = env)
  invisible(if (is.null(old)) NULL else old$fun)
}

# Sets the mock after checking it; returns the state it replaced.
mock_set <- function(mock, from, call = sys.call(-1)) {
  if (!is.null(mock) && !is.function(mock)) {
    arg_error("mock", "a function of one argument (the request) or NULL", call)
  }
  old <- the$mock
  the$mock <- if (is.null(mock)) NULL else list(fun = mock, from = from)
  old
}

# The mock's answer to req: a response, adopted as req's (see mock_adopt()), or NULL to send req.
# No mock is set while it runs, so the requests it performs go out. Its errors go out unchanged.
mock_answer <- function(req) {
  state <- the$mock
  the$mock <- NULL
  on.exit(the$mock <- state)
  resp <- state$fun(req)
  if (is.null(resp)) return(NULL)
  if (!inherits(resp, "mv_response")) {
    arg_stop("mock", sprintf(
      "the mock returned %s; it must return a response (see mv_response()) or NULL",
      describe_value(resp)), call(state$from))
  }
  mock_adopt(resp, req)
}

# Fields that as_response() adds to the native result list, taken off before it adds them anew.
response_added_fields <- c("request_url", "secret_params", "secret_headers", "download", "sealed",
                           "attempts")

# The mocked response as req's: one made by mv_response() without a URL takes req's URL, method
# and secret names; every mocked response was the only attempt.
mock_adopt <- function(resp, req) {
  if (identical(.subset2(resp, "url"), mock_placeholder_url)) {
    result <- unclass(resp)
    result$headers <- sealed_field(resp, "headers")
    result <- result[setdiff(names(result), response_added_fields)]
    result$url <- .subset2(req, "url")
    result$method <- request_method(req)
    resp <- as_response(result, req)
  }
  resp$attempts <- 1L
  resp
}

# mv_response()'s URL when it is given none (the default of its `url`).
mock_placeholder_url <- "https://example.com/"

# mv_perform() under a mock: the mocked response with the request's status rules and download,
# or NULL when the mock lets the request go out.
mock_perform <- function(req, download, progress, call = sys.call(-1)) {
  check_request(req, call = call)
  if (!is.null(download)) check_string(download, "download", call)
  if (!is.null(progress)) check_flag(progress, "progress", call)
  resp <- mock_record(req)
  if (is.null(resp)) return(NULL)
  if (!is.null(download)) resp <- mock_download(resp, req, download)
  last_exchange_end(resp)
  if (isTRUE(req$error_on_status)) mv_check_status(resp)
  resp
}

# The mock's answer, with req recorded as the last request whether or not the mock answers it.
mock_record <- function(req) {
  last_exchange_begin(req)
  mock_answer(req)
}

# A mocked response written to path as a download writes it: the file is replaced in one step
# and only by a 2xx body, and the response keeps no body.
mock_download <- function(resp, req, path) {
  if (resp$status >= 200L && resp$status <= 299L) {
    target <- path.expand(path)
    temp <- download_temp_file(target, req)
    on.exit(unlink(temp))
    writeBin(resp$body, temp)
    download_commit(temp, target, req)
  }
  resp$body <- raw(0)
  resp$download <- path
  resp
}

# mv_perform_parallel() under a mock. Each request is put to the mock in order; the ones it lets
# go are sent in one batch with no mock set (the mock has already said no), and their results
# take their places among the mocked ones.
mock_perform_parallel <- function(reqs, max_active, on_error, progress, paths) {
  n <- length(reqs)
  out <- vector("list", n)
  sent <- logical(n)
  for (i in seq_len(n)) {
    outcome <- tryCatch({
      resp <- mock_record(reqs[[i]])
      if (is.null(resp)) {
        sent[[i]] <- TRUE
        NULL
      } else {
        if (!is.null(paths)) resp <- mock_download(resp, reqs[[i]], paths[[i]])
        last_exchange_end(resp)
        if (isTRUE(.subset2(reqs[[i]], "error_on_status"))) mock_status_outcome(resp) else resp
      }
    }, error = function(e) {
      # An answer that is not a response is a mistake in the test, not a failed request.
      if (inherits(e, "mv_argument_error") && identical(e$arg, "mock")) stop(e)
      e
    })
    if (sent[[i]]) next
    out[i] <- list(outcome)
    if (inherits(outcome, "condition") && on_error != "continue") {
      if (on_error == "stop") stop(outcome)
      return(out)
    }
  }
  if (any(sent)) {
    state <- the$mock
    the$mock <- NULL
    on.exit(the$mock <- state)
    out[sent] <- mv_perform_parallel(reqs[sent], max_active = max_active, on_error = on_error,
                                     progress = progress, paths = paths[sent])
  }
  out
}

# A mocked response under mv_error_on_status(): its status condition, or itself.
mock_status_outcome <- function(resp) {
  condition <- status_condition(resp)
  if (is.null(condition)) return(resp)
  condition$attempts <- 1L
  condition
}

# mv_perform_promise() under a mock: a promise of the mocked response (rejected under the status
# rules or with the mock's error), or NULL when the mock lets the request go out.
mock_perform_promise <- function(req, path) {
  outcome <- tryCatch({
    resp <- mock_record(req)
    if (!is.null(resp) && !is.null(path)) resp <- mock_download(resp, req, path)
    if (!is.null(resp)) last_exchange_end(resp)
    if (!is.null(resp) && isTRUE(req$error_on_status)) mock_status_outcome(resp) else resp
  }, error = function(e) {
    if (inherits(e, "mv_argument_error") && identical(e$arg, "mock")) stop(e)
    e
  })
  if (is.null(outcome)) return(NULL)
  promises::promise(function(resolve, reject) {
    if (inherits(outcome, "condition")) reject(outcome) else resolve(outcome)
  })
}

# mv_perform_stream() under a mock: the body handed to callback in pieces as they would arrive.
mock_perform_stream <- function(req, callback) {
  resp <- mock_record(req)
  if (is.null(resp)) return(NULL)
  body <- resp$body
  resp$body <- raw(0)
  last_exchange_end(resp)
  piece_bytes <- 65536L
  for (start in seq.int(1L, length.out = ceiling(length(body) / piece_bytes), by = piece_bytes)) {
    piece <- body[start:min(start + piece_bytes - 1L, length(body))]
    if (isFALSE(callback(piece))) break
  }
  resp
}

# mv_stream_open() under a mock: a stream whose whole body is already buffered and whose end has
# been reached, so that every reader takes it from the buffer and none asks the library; NULL
# when the mock lets the request go out.
mock_stream_open <- function(req) {
  resp <- mock_record(req)
  if (is.null(resp)) return(NULL)
  stream <- new.env(parent = emptyenv())
  stream$response <- resp
  stream$handle <- NULL
  stream$url <- redact_url(resp$url, resp$secret_params)
  stream_set_buffer(stream, resp$body)
  stream$response$body <- raw(0)
  last_exchange_end(stream$response)
  stream$ended <- TRUE
  stream$closed <- FALSE
  stream$sse <- NULL
  class(stream) <- "mv_stream"
  stream
}
