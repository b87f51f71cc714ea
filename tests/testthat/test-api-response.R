# mv_perform() and the response accessors against the loopback peers.

perform <- function(req, ...) morvel::mv_perform(req, ...)

test_that("a GET from nginx gives status, headers, body, URL, version and timings", {
  skip_if_no_peers()
  url <- peer_nginx_url("/hello.txt")
  resp <- perform(mv_request(url))
  expect_s3_class(resp, "mv_response")
  expect_identical(mv_status(resp), 200L)
  expect_identical(mv_resp_raw(resp), charToRaw("hello from nginx\n"))
  expect_identical(mv_resp_text(resp), "hello from nginx\n")
  expect_identical(mv_resp_url(resp), url)
  expect_identical(mv_resp_version(resp), "HTTP/1.1")
  expect_identical(mv_header(resp, "CONTENT-length"), "17")
  expect_identical(mv_header(resp, "content-type"), mv_header(resp, "Content-Type"))
  expect_identical(mv_header(resp, "X-Not-There"), NA_character_)
  headers <- mv_resp_headers(resp)
  expect_type(headers, "character")
  expect_true("server" %in% tolower(names(headers)))
  timings <- mv_resp_timings(resp)
  expect_named(timings, c("phase", "start", "end"))
  expect_true(timings$end[timings$phase == "total"] >= 0)
  expect_null(mv_resp_trace(resp))
  expect_length(mv_resp_trailers(resp), 0L)
})

test_that("redirects end at the final URL, and a redirect is returned as it is with 0", {
  skip_if_no_peers()
  resp <- perform(mv_request(peer_nginx_url("/r/1")))
  expect_identical(mv_status(resp), 200L)
  expect_identical(mv_resp_url(resp), peer_nginx_url("/hello.txt"))
  first <- perform(mv_request(peer_nginx_url("/r/1")) |> mv_redirects(0))
  expect_identical(mv_status(first), 302L)
})

test_that("text is decoded by the Content-Type charset unless an encoding is given", {
  skip_if_no_peers()
  # The scripted server percent-decodes its parameters, so %E9 arrives as the byte 0xE9.
  head <- "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=\"ISO-8859-1\"\r\nContent-Length: 4\r\n\r\n"
  latin1 <- peer_script_url(paste0("/raw?data=", utils::URLencode(head, reserved = TRUE),
                                   "caf%E9&close=1"))
  resp <- perform(mv_request(latin1))
  expect_identical(mv_resp_raw(resp), as.raw(c(0x63, 0x61, 0x66, 0xe9)))
  expect_identical(mv_resp_text(resp), "caf\u00e9")
  expect_identical(Encoding(mv_resp_text(resp)), "UTF-8")
  # Read as UTF-8 the lone 0xE9 is not text.
  expect_error(mv_resp_text(resp, encoding = "UTF-8"), "not valid UTF-8")

  utf8 <- perform(mv_request(peer_script_url("/echo")) |> mv_body_text("h\u00e9"))
  expect_match(mv_resp_text(utf8), "h\u00e9$")
})

test_that("the builder's headers, form body and query reach the server as encoded", {
  skip_if_no_peers()
  req <- mv_request(peer_script_url("/echo")) |>
    mv_url_query(q = "a&b c") |>
    mv_headers("X-Test" = "one", "x-test" = "two") |>
    mv_user_agent("api-test/1") |>
    mv_body_form(name = "J\u00fcrgen", note = "1+1=2")
  echoed <- mv_resp_text(perform(req))
  expect_match(echoed, "^POST /echo\\?q=a%26b%20c HTTP/1.1\r\n")
  expect_match(echoed, "\r\nx-test: two\r\n", ignore.case = TRUE)
  expect_false(grepl("X-Test: one", echoed, fixed = TRUE))
  expect_match(echoed, "\r\nUser-Agent: api-test/1\r\n", ignore.case = TRUE)
  expect_match(echoed, "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
               ignore.case = TRUE)
  expect_match(echoed, "\r\n\r\nname=J%C3%BCrgen&note=1%2B1%3D2$")
})

test_that("the default pool reuses the connection of a previous request", {
  skip_if_no_peers()
  url <- peer_nginx_url("/hello.txt")
  pool <- morvel::mv_default_pool()
  perform(mv_request(url))
  before <- morvel::mv_pool_stats(pool)
  second <- perform(mv_request(url))
  expect_true(second$reused_connection)
  expect_gt(morvel::mv_pool_stats(pool)[["hits"]], before[["hits"]])
  phases <- mv_resp_timings(second)
  expect_true(all(is.na(phases[phases$phase %in% c("dns", "connect", "tls"), c("start", "end")])))

  # An explicit pool is separate: its first request opens a connection of its own.
  own <- morvel::mv_pool_new()
  third <- perform(mv_request(url) |> mv_pool(own))
  expect_false(third$reused_connection)
  expect_identical(morvel::mv_pool_stats(own)[["misses"]], 1)
})

test_that("a traced request gives one data frame row per event", {
  skip_if_no_peers()
  resp <- perform(mv_request(peer_nginx_url("/hello.txt")) |> mv_trace())
  trace <- mv_resp_trace(resp)
  expect_s3_class(trace, "data.frame")
  expect_identical(names(trace), c("event", "at_ms", "n", "detail"))
  expect_gt(nrow(trace), 0L)
  expect_type(trace$event, "character")
  expect_type(trace$at_ms, "double")
  expect_false(is.unsorted(trace$at_ms))
  # Loopback events are microseconds apart: whole milliseconds would make every one 0.
  expect_true(any(trace$at_ms != round(trace$at_ms)))
  expect_identical(attr(trace, "dropped"), 0L)
})

test_that("a download writes the body to the path and leaves the existing file on failure", {
  skip_if_no_peers()
  path <- tempfile(fileext = ".bin")
  on.exit(unlink(path))
  resp <- perform(mv_request(peer_nginx_url("/big.bin")), download = path)
  expect_identical(mv_status(resp), 200L)
  expect_length(mv_resp_raw(resp), 0L)
  expect_identical(unname(tools::md5sum(path)), unname(tools::md5sum(peer_nginx_file("big.bin"))))
  expect_output(print(resp), "written to", fixed = TRUE)

  writeLines("keep me", path)
  missing <- perform(mv_request(peer_nginx_url("/no-such-file")), download = path)
  expect_identical(mv_status(missing), 404L)
  expect_identical(readLines(path), "keep me")
})

test_that("a printed response shows no secret", {
  skip_if_no_peers()
  url <- paste0(peer_script_url("/set-header"),
                "?name=X-Session-Key&value=hdr-secret&name=Set-Cookie&value=cookie-secret",
                "&name=X-Plain&value=shown&token=tok-secret")
  # "value" carries the secrets in this URL, so it is named a secret parameter too.
  resp <- perform(mv_request(url) |> mv_secrets(params = "value", headers = "X-Session-Key"))
  expect_identical(mv_header(resp, "X-Session-Key"), "hdr-secret")
  out <- paste(capture.output(print(resp)), collapse = "\n")
  for (secret in c("hdr-secret", "cookie-secret", "tok-secret")) {
    expect_false(grepl(secret, out, fixed = TRUE), info = secret)
  }
  expect_match(out, "X-Plain: shown", fixed = TRUE)
  expect_match(out, "Status: 200 (HTTP/1.1)", fixed = TRUE)
})

test_that("a request taken whole by the library gives the response the R path gives", {
  skip_if_no_peers()
  url <- paste0(peer_script_url("/set-header"),
                "?name=X-Session-Key&value=hdr-secret&name=Set-Cookie&value=cookie-secret")
  req <- mv_request(url) |> mv_secrets(params = "value", headers = "X-Session-Key")
  whole <- mv_perform(req)
  # A retry policy sends the request through the R code around the call.
  stepped <- mv_perform(mv_retry(req, max_tries = 1))
  strip <- function(resp) {
    r <- unclass(resp)
    r[setdiff(names(r), c("timings_ms", "headers", "sealed", "remote_ip"))]
  }
  expect_identical(class(whole), class(stepped))
  expect_identical(names(unclass(whole)), names(unclass(stepped)))
  expect_identical(strip(whole), strip(stepped))
  expect_identical(whole$attempts, 1L)
  for (resp in list(whole, stepped)) {
    visible <- resp$headers
    expect_identical(unname(visible[c("X-Session-Key", "Set-Cookie")]), rep("<redacted>", 2))
    expect_identical(mv_resp_header(resp, "X-Session-Key"), "hdr-secret")
    expect_identical(mv_resp_header(resp, "Set-Cookie"), "cookie-secret")
    shown <- paste(capture.output(str(unclass(resp))), collapse = "\n")
    expect_false(grepl("hdr-secret|cookie-secret", shown))
  }
})

test_that("a request object changed by hand fails with the field named", {
  skip_if_no_peers()
  req <- mv_request(peer_nginx_url("/index.html"))
  cases <- list(
    list(field = "timeout", value = "soon", error = "`timeout_ms` must be a single number"),
    list(field = "verify", value = NA_character_, error = "`verify` must be TRUE or FALSE"),
    list(field = "redirects", value = NULL, error = "`max_redirects` must be a single number"),
    list(field = "body_limit", value = "big", error = "`max_body_bytes` must be a single number")
  )
  for (case in cases) {
    bad <- req
    bad[case$field] <- list(case$value)
    expect_error(mv_perform(bad), case$error, fixed = TRUE, info = case$field)
  }
})

test_that("a body is handed over without a copy and behaves as any raw vector", {
  skip_if_no_peers()
  expected <- readBin(peer_nginx_file("big.bin"), "raw", 16 * 1024^2)
  body <- mv_resp_raw(mv_perform(mv_request(peer_nginx_url("/big.bin"))))
  expect_identical(body, expected)
  expect_identical(body[c(1, length(body))], expected[c(1, length(expected))])
  # Changing a copy leaves the response's bytes alone.
  changed <- body
  changed[1] <- xor(body[1], as.raw(0xff))
  expect_identical(body[1], expected[1])
  expect_false(identical(changed[1], body[1]))
  # Saved, it reads back as an ordinary raw vector.
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(body, path)
  expect_identical(readRDS(path), expected)
  expect_identical(unserialize(serialize(body, NULL)), expected)
  rm(body, changed)
  invisible(gc())
  # An empty body is an ordinary raw(0).
  empty <- mv_resp_raw(mv_perform(mv_request(peer_script_url("/body?bytes=0"))))
  expect_identical(empty, raw(0))
})

test_that("JSON responses parse, and other types are refused unless asked", {
  skip_if_no_peers()
  obj <- mv_perform(mv_request(peer_script_url("/json")))
  expect_identical(mv_resp_json(obj), list(name = "morvel", n = 3L, ok = TRUE, tags = c("a", "b"),
                                           "caf\u00e9" = NULL))
  arr <- mv_perform(mv_request(peer_script_url("/json?kind=array")))
  expect_identical(mv_resp_json(arr), c("1", "2.5", NA, "x"))
  expect_identical(mv_resp_json(arr, simplifyVector = FALSE), list(1L, 2.5, NULL, "x"))

  bad <- mv_perform(mv_request(peer_script_url("/json?kind=bad")))
  expect_error(mv_resp_json(bad), "^the body is not valid JSON: ")
  text <- mv_perform(mv_request(peer_script_url("/hello")))
  expect_error(mv_resp_json(text), "the response is text/plain, not JSON (use check_type = FALSE",
               fixed = TRUE)
  expect_error(mv_resp_json(text, check_type = FALSE), "^the body is not valid JSON")
})

test_that("TLS facts are there for HTTPS and NULL for plain HTTP", {
  skip_if_no_tls_peers()
  resp <- mv_request(peer_tls_url("h2", "/hello.txt")) |>
    mv_tls(ca_file = peer_tls_ca()) |>
    mv_perform()
  tls <- mv_resp_tls(resp)
  expect_named(tls, c("version", "cipher", "trust", "alpn", "resumed"))
  expect_false(tls$resumed)
  expect_match(tls$version, "^TLSv1\\.[23]$")
  expect_true(nzchar(tls$cipher))
  expect_identical(tls$alpn, "h2")
  expect_output(print(resp), "TLS: TLSv1")
  skip_if_no_peers()
  expect_null(mv_resp_tls(mv_perform(mv_request(peer_nginx_url("/hello.txt")))))
})

# Checks the rows of mv_resp_timings(): fixed and in order, each phase that happened ends no
# earlier than it starts and starts no earlier than the phase before it ended, and all lie
# within the total.
expect_phases_in_order <- function(timings, info) {
  expect_identical(timings$phase, c("redirects", "dns", "connect", "tls", "request", "wait",
                                    "body", "total"), info = info)
  expect_identical(is.na(timings$start), is.na(timings$end), info = info)
  steps <- timings[timings$phase != "total" & !is.na(timings$start), ]
  expect_true(all(steps$end >= steps$start), info = info)
  expect_true(all(steps$start[-1] >= steps$end[-nrow(steps)]), info = info)
  total <- timings[timings$phase == "total", ]
  expect_identical(total$start, 0, info = info)
  expect_true(all(steps$end <= total$end), info = info)
}

test_that("the phases of real requests are in order, and a redirect has its own row", {
  skip_if_no_script_server()
  # A pool of its own, so that the first hop makes its connection.
  plain <- mv_resp_timings(perform(mv_request(peer_script_url("/hello")) |> mv_pool(mv_pool_new())))
  expect_phases_in_order(plain, "plain")
  happened <- plain$phase[!is.na(plain$start)]
  expect_identical(happened, c("dns", "connect", "request", "wait", "body", "total"))
  # Measured to the microsecond: on loopback each phase ends after the request began, and the
  # values are fractions of a millisecond rather than whole ones (or all 0).
  ends <- plain$end[!is.na(plain$end)]
  expect_true(all(ends > 0))
  expect_true(any(ends != round(ends)))

  # The final hop goes out on the connection the redirect came on: it has no connection phases.
  redirected <- mv_resp_timings(perform(mv_request(peer_script_url("/redirect?to=/hello")) |>
                                          mv_pool(mv_pool_new())))
  expect_phases_in_order(redirected, "redirected")
  happened <- redirected$phase[!is.na(redirected$start)]
  expect_identical(happened, c("redirects", "request", "wait", "body", "total"))
  expect_identical(redirected$start[redirected$phase == "redirects"], 0)
})

# A response as mv_perform() makes it from the library's result, without the network: every
# field a printed response shows, and secrets in its URLs and header fields.
offline_response <- function() {
  req <- mv_request("https://h.test/start?token=tok-secret&sig=sig-secret&q=1") |>
    mv_secrets(params = "sig", headers = "X-Session-Key")
  result <- list(
    status = 200L,
    headers = c("Content-Type" = "text/plain; charset=utf-8", "Set-Cookie" = "id=cookie-secret",
                "X-Session-Key" = "hdr-secret", "X-Plain" = "shown"),
    body = charToRaw("hello\n"), url = "https://h.test/end?sig=sig-secret&q=2",
    tls_version = "TLSv1.3", redirects = 1L, tls_cipher = "TLS_AES_128_GCM_SHA256",
    remote_ip = "127.0.0.1", trust_backend = "openssl", reused_connection = FALSE,
    proxy_used = FALSE, http_minor = 0L,
    # As the engine gives them: dns, connect and tls are durations from their starts, the rest
    # times since the start of the request; the redirect took the first 3 ms.
    timings_ms = c(dns = 1, connect = 1, tls = 4, request_write = 10, ttfb = 14,
                   response_read = 15, total = 15, body_bytes_wire = 6, body_bytes_decoded = 6,
                   hop_start = 3, dns_start = 3, connect_start = 4, tls_start = 5,
                   request_start = 9),
    trace = NULL, http_major = 2L, trailers = c("X-Checksum" = "abc"), method = "GET"
  )
  resp <- morvel:::as_response(result, req)
  resp$attempts <- 2L
  resp
}

test_that("the engine's timings become phases with starts and ends, drawn as bars", {
  resp <- offline_response()
  timings <- mv_resp_timings(resp)
  expect_phases_in_order(timings, "offline")
  expect_identical(timings$start, c(0, 3, 4, 5, 9, 10, 14, 0))
  expect_identical(timings$end, c(3, 4, 5, 9, 10, 14, 15, 15))

  # Each phase's own start, never the previous phase's end: a proxy's CONNECT exchange lies
  # between connect and TLS, and a body left to stream has no end.
  cases <- list(
    list(name = "reused connection, no redirects",
         ms = c(request_start = 0, request_write = 1, ttfb = 2, response_read = 3, total = 3),
         start = c(NA, NA, NA, NA, 0, 1, 2, 0), end = c(NA, NA, NA, NA, 1, 2, 3, 3)),
    list(name = "tunnel through a proxy",
         ms = c(dns_start = 0, dns = 2, connect_start = 2, connect = 1, tls_start = 7, tls = 3,
                request_start = 10, request_write = 11, ttfb = 12, response_read = 13, total = 13),
         start = c(NA, 0, 2, 7, 10, 11, 12, 0), end = c(NA, 2, 3, 10, 11, 12, 13, 13)),
    list(name = "streamed body",
         ms = c(request_start = 0, request_write = 1, ttfb = 2, total = 2),
         start = c(NA, NA, NA, NA, 0, 1, NA, 0), end = c(NA, NA, NA, NA, 1, 2, NA, 2))
  )
  unmeasured <- c(dns = NA, connect = NA, tls = NA, request_write = NA, ttfb = NA,
                  response_read = NA, total = NA, body_bytes_wire = 0, body_bytes_decoded = 0,
                  hop_start = NA, dns_start = NA, connect_start = NA, tls_start = NA,
                  request_start = NA)
  for (case in cases) {
    ms <- unmeasured
    ms[names(case$ms)] <- case$ms
    resp$timings_ms <- ms
    timings <- mv_resp_timings(resp)
    expect_phases_in_order(timings, case$name)
    expect_identical(timings$start, as.numeric(case$start), info = case$name)
    expect_identical(timings$end, as.numeric(case$end), info = case$name)
  }

  resp <- offline_response()
  bars <- morvel:::timing_segments(mv_resp_timings(resp))
  expect_identical(bars$phase, c("redirects", "DNS", "connect", "TLS", "request", "wait", "body"))
  expect_identical(bars$start, c(0, 3, 4, 5, 9, 10, 14))
  expect_identical(bars$end, c(3, 4, 5, 9, 10, 14, 15))

  # While the plot is drawn its left margin holds the widest label, which ends mgp[2] lines left
  # of the plot region, also when the device draws axis labels larger than usual; afterwards the
  # device's settings are as they were.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  graphics::par(cex.axis = 1.5)
  hooks <- getHook("plot.new")
  on.exit(setHook("plot.new", hooks, "replace"), add = TRUE)
  drawn <- NULL
  setHook("plot.new", function() {
    width <- max(graphics::strwidth(bars$phase, units = "inches", cex = graphics::par("cex.axis")))
    gap <- graphics::par("mgp")[[2]] * graphics::par("csi") * graphics::par("mex")
    drawn <<- list(margin = graphics::par("mai")[[2]], needed = width + gap)
  })
  before <- graphics::par("mai")
  expect_invisible(plot(resp, main = "offline"))
  expect_gte(drawn$margin, drawn$needed)
  expect_identical(graphics::par("mai"), before)
})

test_that("print() and str() of a response with secrets", {
  resp <- offline_response()
  expect_snapshot({
    print(resp)
    str(resp)
  })
  out <- paste(capture.output(print(resp), str(resp)), collapse = "\n")
  for (secret in c("tok-secret", "sig-secret", "cookie-secret", "hdr-secret")) {
    expect_false(grepl(secret, out, fixed = TRUE), info = secret)
  }
  # The accessors still give the values themselves.
  expect_identical(mv_resp_header(resp, "set-cookie"), "id=cookie-secret")
  expect_identical(mv_header(resp, "X-Plain"), "shown")
})

test_that("the new accessor names and the old ones are the same functions", {
  resp <- offline_response()
  expect_identical(mv_resp_status(resp), 200L)
  expect_identical(mv_status(resp), mv_resp_status(resp))
  expect_identical(mv_resp_header(resp, "x-plain"), "shown")
  expect_identical(mv_resp_header(resp, "absent"), NA_character_)
  expect_identical(mv_header, mv_resp_header)
  expect_identical(mv_status, mv_resp_status)
})

test_that("a printed download names its file", {
  resp <- offline_response()
  resp$download <- "out.bin"
  expect_snapshot(print(resp))
})

test_that("a response from nginx prints as the fixture does", {
  skip_if_no_peers()
  resp <- perform(mv_request(peer_nginx_url("/hello.txt?access_token=tok-secret")))
  # The port, and the fields whose values nginx chooses, are the variable parts.
  scrub <- function(lines) {
    lines <- gsub(":[0-9]+/", ":<port>/", lines)
    sub("^  (Date|Last-Modified|ETag|Server): .*", "  \\1: <varies>", lines)
  }
  expect_snapshot(print(resp), transform = scrub)
})
