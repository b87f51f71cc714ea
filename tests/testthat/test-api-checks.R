# Argument errors: their class, the function and argument they name, and the user's call.

test_that("argument errors are classed and name the function, the argument and the call", {
  req <- mv_request("http://h/")
  resp <- morvel:::as_response(list(status = 200L, headers = character(0), body = raw(0),
                                    url = "http://h/"), req)
  # Each case: the call as the user writes it, the function and the argument it must name.
  cases <- list(
    list(quote(mv_request(NA_character_)), "mv_request", "url"),
    list(quote(mv_request(c("a", "b"))), "mv_request", "url"),
    list(quote(mv_method("http://h/", "GET")), "mv_method", "req"),
    list(quote(mv_method(req, "BAD METHOD")), "mv_method", "method"),
    list(quote(mv_url_query(req, 1)), "mv_url_query", "..."),
    list(quote(mv_url_query(req, a = 1:2)), "mv_url_query", "...$a"),
    list(quote(mv_headers(req, A = 1)), "mv_headers", "...$A"),
    list(quote(mv_user_agent(req, NULL)), "mv_user_agent", "ua"),
    list(quote(mv_body_raw(req, "text")), "mv_body_raw", "raw"),
    list(quote(mv_body_text(req, 1)), "mv_body_text", "text"),
    list(quote(mv_body_form(req, a = list())), "mv_body_form", "...$a"),
    list(quote(mv_body_json(req, list(), json_args = 1)), "mv_body_json", "json_args"),
    list(quote(mv_body_json(req, new.env())), "mv_body_json", "data"),
    list(quote(mv_body_file(req, tempfile())), "mv_body_file", "path"),
    list(quote(mv_body_function(req, "x")), "mv_body_function", "fn"),
    list(quote(mv_timeout(req, -1)), "mv_timeout", "total"),
    list(quote(mv_timeout(req, "5")), "mv_timeout", "total"),
    list(quote(mv_timeout(req, 3e6)), "mv_timeout", "total"),
    list(quote(mv_timeout(req, seconds = 0)), "mv_timeout", "total"),
    list(quote(mv_timeout(req, connect = 0)), "mv_timeout", "connect"),
    list(quote(mv_timeout(req, connect = -Inf)), "mv_timeout", "connect"),
    list(quote(mv_timeout(req, idle = NA)), "mv_timeout", "idle"),
    list(quote(mv_timeout(req, idle = c(1, 2))), "mv_timeout", "idle"),
    list(quote(mv_redirects(req, 1.5)), "mv_redirects", "n"),
    list(quote(mv_verify(req, NA)), "mv_verify", "verify"),
    list(quote(mv_max_response_bytes(req, 0)), "mv_max_response_bytes", "bytes"),
    list(quote(mv_body_limit(req, 0)), "mv_body_limit", "bytes"),
    list(quote(mv_decompress(req, "yes")), "mv_decompress", "decompress"),
    list(quote(mv_proxy(req, TRUE)), "mv_proxy", "proxy"),
    list(quote(mv_tls(req, min_version = "1.1")), "mv_tls", "min_version"),
    list(quote(mv_tls(req, pins = character(0))), "mv_tls", "pins"),
    list(quote(mv_tls(req, revocation = NA)), "mv_tls", "revocation"),
    list(quote(mv_tls(req, resume = "yes")), "mv_tls", "resume"),
    list(quote(mv_tls(req, client_cert = 1)), "mv_tls", "client_cert"),
    list(quote(mv_tls(req, client_key = "k.pem")), "mv_tls", "client_key"),
    list(quote(mv_tls(req, client_cert = "c.pem", key_password = NA_character_)), "mv_tls",
         "key_password"),
    list(quote(mv_http_version(req, "h3")), "mv_http_version", "version"),
    list(quote(mv_http_version(req, c("auto", "off"))), "mv_http_version", "version"),
    list(quote(mv_secrets(req, params = NA_character_)), "mv_secrets", "params"),
    list(quote(mv_trace(req, NULL)), "mv_trace", "trace"),
    list(quote(mv_pool(req, "pool")), "mv_pool", "pool"),
    list(quote(mv_retry(req, max_tries = 1.5)), "mv_retry", "max_tries"),
    list(quote(mv_retry(req, backoff = Inf)), "mv_retry", "backoff"),
    list(quote(mv_error_on_status(req, NA)), "mv_error_on_status", "error"),
    list(quote(mv_perform(req, download = 1)), "mv_perform", "download"),
    list(quote(mv_perform(req, progress = "yes")), "mv_perform", "progress"),
    list(quote(mv_stream_open(req, read_timeout = 0)), "mv_stream_open", "read_timeout"),
    list(quote(mv_perform_stream("http://h/", identity)), "mv_perform_stream", "req"),
    list(quote(mv_perform_stream(req, "f")), "mv_perform_stream", "callback"),
    list(quote(mv_stream_read(NULL)), "mv_stream_read", "stream"),
    list(quote(mv_sse_next(req)), "mv_sse_next", "stream"),
    list(quote(mv_pool_new(max_idle = -1)), "mv_pool_new", "max_idle"),
    list(quote(mv_pool_new(idle_timeout = 3e6)), "mv_pool_new", "idle_timeout"),
    list(quote(mv_pool_new(max_per_host = 3e9)), "mv_pool_new", "max_per_host"),
    list(quote(mv_pool_stats(NULL)), "mv_pool_stats", "pool"),
    list(quote(mv_resp_status(req)), "mv_resp_status", "resp"),
    list(quote(mv_status(req)), "mv_status", "resp"),
    list(quote(mv_resp_header(resp, 1)), "mv_resp_header", "name"),
    list(quote(mv_header(resp, NA_character_)), "mv_header", "name"),
    list(quote(mv_resp_text(resp, encoding = 1)), "mv_resp_text", "encoding"),
    list(quote(mv_resp_json(resp, check_type = NA)), "mv_resp_json", "check_type"),
    list(quote(mv_check_status(req)), "mv_check_status", "resp")
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "mv_argument_error")
    expect_identical(class(e), c("mv_argument_error", "morvel_error", "error", "condition"),
                     info = label)
    expect_identical(e$fn, case[[2]], info = label)
    expect_identical(e$arg, case[[3]], info = label)
    expect_true(startsWith(conditionMessage(e), paste0(case[[2]], "(): `", case[[3]], "`")),
                info = paste(label, "->", conditionMessage(e)))
    expect_identical(conditionCall(e), case[[1]], info = label)
  }
})

test_that("the call is the one written, through the pipe and a namespace prefix", {
  req <- mv_request("http://h/")
  piped <- tryCatch(req |> mv_timeout(-1), error = identity)
  expect_identical(conditionCall(piped), quote(mv_timeout(req, -1)))
  qualified <- tryCatch(morvel::mv_redirects(req, -1), error = identity)
  expect_identical(qualified$fn, "mv_redirects")
  expect_identical(conditionCall(qualified), quote(morvel::mv_redirects(req, -1)))
  # A function without a name to call it by: the message still names the argument.
  anonymous <- tryCatch(do.call(mv_timeout, list(req, -1)), error = identity)
  expect_s3_class(anonymous, "mv_argument_error")
  expect_null(anonymous$fn)
  expect_identical(conditionMessage(anonymous), "`total` must be a single number >= 0.001")
})

test_that("argument errors are not request failures, so mv_error handlers and retries pass them", {
  req <- mv_request("http://h/")
  caught <- tryCatch(mv_timeout(req, -1), mv_error = function(e) "request failure",
                     morvel_error = function(e) "package condition")
  expect_identical(caught, "package condition")
  expect_false(morvel:::condition_retryable(tryCatch(mv_timeout(req, -1), error = identity)))
})

test_that("argument error messages", {
  req <- mv_request("http://h/")
  expect_snapshot(error = TRUE, {
    mv_request(1)
    req |> mv_timeout(-1)
    req |> mv_max_response_bytes("1e6")
    req |> mv_url_query(page = c(1, 2))
    req |> mv_http_version("h3")
    req |> mv_body_json(new.env())
    mv_resp_status(req)
  })
})
