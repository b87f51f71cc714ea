test_that("a GET from nginx returns status, fields, body, URL and timings", {
  skip_if_no_peers()
  r <- c_perform(peer_nginx_url("/hello.txt"))
  expect_named(r, c("status", "headers", "body", "url", "tls_version", "redirects", "tls_cipher",
                    "remote_ip", "trust_backend", "reused_connection", "proxy_used", "http_minor",
                    "timings_ms", "trace", "http_major", "trailers", "stream", "method",
                    "tls_resumed"))
  expect_equal(r$status, 200L)
  expect_equal(rawToChar(r$body), "hello from nginx\n")
  expect_equal(r$url, peer_nginx_url("/hello.txt"))
  expect_equal(r$method, "GET")
  expect_equal(r$http_major, 1L)
  expect_equal(r$http_minor, 1L)
  expect_equal(r$redirects, 0L)
  expect_equal(r$remote_ip, "127.0.0.1")
  expect_false(r$reused_connection)
  expect_false(r$proxy_used)
  expect_null(r$tls_version)
  expect_null(r$trace)
  expect_null(r$stream)
  expect_equal(unname(r$headers[tolower(names(r$headers)) == "content-length"]), "17")
  expect_named(r$timings_ms, c("dns", "connect", "tls", "request_write", "ttfb", "response_read",
                               "total", "body_bytes_wire", "body_bytes_decoded", "hop_start",
                               "dns_start", "connect_start", "tls_start", "request_start"))
  t <- r$timings_ms
  expect_true(all(is.na(t[c("tls", "tls_start", "hop_start")])))
  expect_false(anyNA(t[c("dns", "connect", "request_write", "ttfb", "response_read", "total",
                         "dns_start", "connect_start", "request_start")]))
  expect_true(t[["request_write"]] <= t[["ttfb"]] && t[["ttfb"]] <= t[["total"]])
  expect_equal(t[["body_bytes_wire"]], 17)
  expect_equal(t[["body_bytes_decoded"]], 17)
})

test_that("IPv6 loopback and localhost reach the server", {
  skip_if_no_peers()
  # localhost is loopback whatever the hosts file gives for it, so it always connects: to ::1 when
  # that comes first and answers, else by falling back to 127.0.0.1.
  r <- c_perform(peer_nginx_url("/hello.txt", host = "localhost"))
  expect_equal(r$status, 200L)
  expect_true(r$remote_ip %in% c("::1", "127.0.0.1"), label = r$remote_ip)
  v6 <- peer_ipv6("nginx", "MORVEL_NGINX_PORT")
  skip_if(is.na(v6), "MORVEL_PEERS_DIR does not record whether nginx listens on [::1]")
  url <- peer_nginx_url("/hello.txt", host = "[::1]")
  if (v6) {
    r <- c_perform(url)
    expect_equal(r$status, 200L)
    expect_equal(rawToChar(r$body), "hello from nginx\n")
    expect_equal(r$remote_ip, "::1")
    expect_equal(r$url, url)
  } else {
    expect_error(c_perform(url), class = "mv_connect_error")
  }
})

test_that("the request head is written as specified, fields in order", {
  skip_if_no_peers()
  r <- c_perform(peer_script_url("/echo"), headers = c(`X-One` = "1", accept = "text/plain"))
  head <- strsplit(rawToChar(r$body), "\r\n", fixed = TRUE)[[1]]
  expect_equal(head[1], "GET /echo HTTP/1.1")
  port <- Sys.getenv("MORVEL_SCRIPT_PORT")
  expect_equal(head[2:7], c("X-One: 1", "accept: text/plain", paste0("Host: 127.0.0.1:", port),
                            "User-Agent: morvel", accept_encoding_field(), "Connection: close"))
  expect_equal(head[8], "")  # the empty line that ends the head
  expect_length(head, 8)
})

test_that("bodies are framed by Content-Length, and POST without a body sends 0", {
  skip_if_no_peers()
  r <- c_perform(peer_script_url("/echo"), method = "POST", body = charToRaw("hello"),
                  headers = c(`Content-Type` = "text/plain"))
  echoed <- rawToChar(r$body)
  expect_match(echoed, "^POST /echo HTTP/1.1\r\n")
  expect_match(echoed, "\r\nContent-Length: 5\r\n\r\nhello$")
  r <- c_perform(peer_script_url("/echo"), method = "POST")
  expect_match(rawToChar(r$body), "\r\nContent-Length: 0\r\n\r\n$")
  r <- c_perform(peer_script_url("/echo"), method = "DELETE")
  expect_false(grepl("Content-Length", rawToChar(r$body)))
})

test_that("HEAD gets the fields and no body", {
  skip_if_no_peers()
  r <- c_perform(peer_nginx_url("/big.bin"), method = "HEAD")
  expect_equal(r$status, 200L)
  expect_length(r$body, 0)
  expect_equal(r$method, "HEAD")
})

test_that("a large body arrives whole", {
  skip_if_no_peers()
  r <- c_perform(peer_nginx_url("/big.bin"), max_body_bytes = 64 * 1024^2)
  expected <- readBin(peer_nginx_file("big.bin"), "raw", file.size(peer_nginx_file("big.bin")))
  expect_identical(r$body, expected)
})

test_that("gzip bodies are decoded unless decompression is off", {
  skip_if_no_peers()
  plain <- readBin(peer_nginx_file("gzip/text.txt"), "raw", 1e7)
  r <- c_perform(peer_nginx_url("/gzip/text.txt"))
  expect_identical(r$body, plain)
  expect_false("content-encoding" %in% tolower(names(r$headers)))
  expect_lt(r$timings_ms[["body_bytes_wire"]], r$timings_ms[["body_bytes_decoded"]])
  # Without decompression the client asks for identity, and nginx obliges.
  raw <- c_perform(peer_nginx_url("/gzip/text.txt"), decompress = FALSE)
  expect_identical(raw$body, plain)
  # A server that encodes anyway: the body and its fields arrive as they were sent.
  raw <- c_perform(peer_script_url("/encoded?coding=gzip"), decompress = FALSE)
  expect_equal(raw$headers[["Content-Encoding"]], "gzip")
  expect_equal(as.numeric(raw$headers[["Content-Length"]]), length(raw$body))
  expect_equal(as.integer(raw$body[1:2]), c(0x1f, 0x8b))
})

test_that("the content codings of the scripted server decode or fail as they should", {
  skip_if_no_peers()
  expected <- paste0(sprintf("line %d of encoded text\n", seq_len(100)), collapse = "")
  for (coding in c("gzip", "deflate", "raw-deflate", "identity")) {
    for (chunked in c(0, 1)) {
      r <- c_perform(peer_script_url(paste0("/encoded", peer_query(coding = coding, chunked = chunked))))
      expect_equal(rawToChar(r$body), expected, info = paste(coding, chunked))
    }
  }
  failures <- list(
    `gzip-gzip` = "repeated Content-Encoding fields (a stacked encoding) are not supported",
    # Plain text labelled br: where br is built in, it reads as a brotli stream that never ends.
    unknown = if (grepl("br", morvel::mv_build_info()$compression)) {
      "compressed body ended before the end of its stream"
    } else {
      "unsupported Content-Encoding: br"
    },
    corrupt = "malformed compressed data",
    truncated = "compressed body ended before the end of its stream",
    trailing = NULL
  )
  for (coding in c("unknown", "corrupt", "truncated")) {
    e <- expect_error(c_perform(peer_script_url(paste0("/encoded", peer_query(coding = coding)))),
                      class = "mv_body_decode_error")
    expect_equal(conditionMessage(e), failures[[coding]], info = coding)
    expect_equal(e$phase, "decode")
  }
  e <- expect_error(c_perform(peer_script_url("/encoded?coding=gzip-gzip")), class = "mv_body_decode_error")
  expect_match(conditionMessage(e), "stacked encoding|unsupported Content-Encoding")
  expect_error(c_perform(peer_script_url("/encoded?coding=trailing")), class = "mv_body_decode_error")
})

test_that("chunked bodies keep their trailers", {
  skip_if_no_peers()
  r <- c_perform(peer_script_url("/trailers"))
  expect_equal(rawToChar(r$body), "hello trailers\n")
  expect_equal(r$trailers, c(`X-Checksum` = "abc123", `X-Done` = "yes"))
  r <- c_perform(peer_nginx_url("/chunked"))
  expect_equal(unname(r$trailers[["X-Trailer-Check"]]), "done")
})

test_that("interim responses are skipped and only the final head is returned", {
  skip_if_no_peers()
  r <- c_perform(peer_script_url("/interim"), trace = TRUE)
  expect_equal(r$status, 200L)
  expect_equal(rawToChar(r$body), "final\n")
  expect_false("Link" %in% names(r$headers))
  expect_equal(sum(r$trace$event == "headers.received"), 1)
})

test_that("header values keep their bytes and encodings", {
  skip_if_no_peers()
  r <- c_perform(peer_script_url(paste0("/set-header", "?name=X-Utf8&value=caf%C3%A9&name=X-Latin&value=caf%E9")))
  expect_equal(Encoding(r$headers[["X-Utf8"]]), "UTF-8")
  expect_equal(r$headers[["X-Utf8"]], "caf\u00e9")
  expect_equal(Encoding(r$headers[["X-Latin"]]), "latin1")
  expect_equal(enc2utf8(r$headers[["X-Latin"]]), "caf\u00e9")
})
