# Connection reuse through a pool: hits and misses, expiry, capacity, connections the server
# gave up (the stale probe and the stale retry), HTTP/2 sessions in the pool, and forks.

expect_counters <- function(pool, ..., info = NULL) {
  want <- c(...)
  s <- c_pool_stats(pool)
  expect_equal(s[names(want)], want, info = info)
}

# Servers that keep connections alive: name, URL of a small resource, http_version, HTTP major.
reuse_servers <- function() {
  out <- list(list("nginx http/1.1", function() peer_nginx_url("/hello.txt"), NULL, 1L))
  if (tls_peers_available()) {
    out <- c(out, list(
      list("nginx https/1.1", function() peer_tls_url("good", "/hello.txt"), NULL, 1L),
      list("nginx h2", function() peer_tls_url("h2", "/hello.txt"), NULL, 2L),
      list("nginx h2c", function() peer_tls_url("h2c", "/hello.txt", host = "127.0.0.1"), "required", 2L)
    ))
  }
  if (nghttpd_available()) {
    out <- c(out, list(
      list("nghttpd tls", function() peer_nghttpd_url("tls", "/hello.txt"), NULL, 2L),
      list("nghttpd h2c", function() peer_nghttpd_url("h2c", "/hello.txt"), "required", 2L)
    ))
  }
  if (h2_script_available()) {
    out <- c(out, list(list("h2 script", function() peer_h2_script_url("/ok"), "required", 2L)))
  }
  out
}

reuse_get <- function(url, pool, ...) {
  tls <- if (startsWith(url, "https")) list(ca_file = peer_tls_ca()) else NULL
  c_perform(url, pool = pool, tls = tls, ...)
}

test_that("repeated requests reuse one connection, over HTTP/1.1 and HTTP/2", {
  skip_if_no_peers()
  for (s in reuse_servers()) {
    pool <- c_pool_new()
    conns <- character(0)
    for (i in 1:4) {
      r <- reuse_get(s[[2]](), pool, http_version = s[[3]])
      expect_equal(r$status, 200L, info = s[[1]])
      expect_equal(r$http_major, s[[4]], info = s[[1]])
      expect_identical(r$reused_connection, i > 1L, info = paste(s[[1]], i))
      if (i > 1L) {
        # A pooled connection has no DNS, connect or TLS time of its own.
        expect_true(all(is.na(r$timings_ms[c("dns", "connect", "tls")])), info = s[[1]])
        expect_false(is.na(r$timings_ms[["total"]]), info = s[[1]])
        expect_equal(r$remote_ip, "127.0.0.1", info = s[[1]])
        if (startsWith(s[[2]](), "https")) expect_match(r$tls_version, "^TLSv1\\.[23]$", info = s[[1]])
      }
      conns <- c(conns, header_value(r$headers, "x-conn"))
    }
    expect_counters(pool, idle = 1, hits = 3, misses = 1, discarded_stale = 0, discarded_unusable = 0,
                    info = s[[1]])
    if (!anyNA(conns)) expect_length(unique(conns), 1L)
    .Call(morvel:::C_mv_pool_clear, pool)
    expect_counters(pool, idle = 0, hits = 3, misses = 1, info = s[[1]])
    expect_false(reuse_get(s[[2]](), pool, http_version = s[[3]])$reused_connection, info = s[[1]])
  }
})

test_that("the trace shows a reused connection and no connect events", {
  skip_if_no_peers()
  pool <- c_pool_new()
  c_perform(peer_nginx_url("/hello.txt"), pool = pool)
  r <- c_perform(peer_nginx_url("/hello.txt"), pool = pool, trace = TRUE)
  tr <- r$trace
  expect_equal(tr$event, c("request.start", "connection.reused", "request.sent", "headers.received",
                           "body.chunk", "request.done"))
  expect_equal(tr$detail[2], "127.0.0.1")
})

test_that("requests that differ in their key do not share a connection", {
  skip_if_no_tls_peers()
  pool <- c_pool_new()
  url <- peer_tls_url("h2", "/hello.txt")
  ca <- list(ca_file = peer_tls_ca())
  r1 <- c_perform(url, pool = pool, tls = ca)
  r2 <- c_perform(url, pool = pool, tls = ca, http_version = "off")
  r3 <- c_perform(url, pool = pool, tls = ca)
  r4 <- c_perform(url, pool = pool, tls = ca, http_version = "off")
  r5 <- c_perform(url, pool = pool, verify = FALSE)
  expect_equal(c(r1$http_major, r2$http_major, r3$http_major, r4$http_major), c(2L, 1L, 2L, 1L))
  expect_equal(c(r1$reused_connection, r2$reused_connection, r3$reused_connection,
                 r4$reused_connection, r5$reused_connection), c(FALSE, FALSE, TRUE, TRUE, FALSE))
  expect_counters(pool, idle = 3, hits = 2, misses = 3)
  # Another host name for the same server is another key too.
  r6 <- c_perform(peer_tls_url("h2", "/hello.txt", host = "127.0.0.1"), pool = pool, tls = ca)
  expect_false(r6$reused_connection)
})

test_that("connections that cannot carry another request are not kept", {
  skip_if_no_peers()
  skip_if_no_tls_peers()
  pool <- c_pool_new()
  r <- c_perform(peer_nginx_url("/close/hello.txt"), pool = pool)
  expect_equal(r$status, 200L)
  expect_counters(pool, idle = 0, discarded_unusable = 1)
  # A body callback that stops the transfer leaves the rest of the body on the connection; over
  # HTTP/2 the stream is reset instead.
  for (url in c(peer_nginx_url("/big.bin"), peer_tls_url("h2", "/big.bin"))) {
    pool <- c_pool_new()
    r <- reuse_get(url, pool, body_callback = function(piece) FALSE)
    expect_equal(r$status, 200L, info = url)
    expect_counters(pool, idle = 0, discarded_unusable = 1, info = url)
    expect_false(reuse_get(url, pool)$reused_connection, info = url)
  }
})

test_that("an HTTP/2 session that failed is dropped; the next request opens another", {
  skip_if_no_h2_script()
  pool <- c_pool_new()
  get <- function(path) c_perform(peer_h2_script_url(path), http_version = "required", pool = pool)
  first <- get("/ok")
  expect_error(get("/rst?code=2&after=10"), class = "mv_io_error")
  expect_counters(pool, idle = 0, hits = 1, misses = 1, discarded_unusable = 1)
  r <- get("/ok")
  expect_false(r$reused_connection)
  expect_false(identical(header_value(r$headers, "x-conn"), header_value(first$headers, "x-conn")))
  # A request refused at the server's GOAWAY leaves nothing to reuse either.
  expect_error(get("/goaway"), class = "mv_io_error")
  expect_false(get("/ok")$reused_connection)
})

test_that("an idle HTTP/2 session survives a server PING but not a GOAWAY", {
  skip_if_no_h2_script()
  pool <- c_pool_new()
  get <- function(path) c_perform(peer_h2_script_url(path), http_version = "required", pool = pool)
  first <- get("/idle-ping?ms=50")
  Sys.sleep(0.3)
  r <- get("/ok")
  expect_true(r$reused_connection)
  expect_equal(header_value(r$headers, "x-conn"), header_value(first$headers, "x-conn"))
  expect_equal(header_value(r$headers, "x-request-index"), "2")
  expect_counters(pool, discarded_stale = 0, hits = 1)
  first <- get("/idle-goaway?ms=50")
  Sys.sleep(0.3)
  r <- get("/ok")
  expect_false(r$reused_connection)
  expect_false(identical(header_value(r$headers, "x-conn"), header_value(first$headers, "x-conn")))
  expect_counters(pool, discarded_stale = 1)
})

test_that("keepalive PINGs that are answered keep the session in use", {
  skip_if_no_tls_peers()
  pool <- c_pool_new(keepalive_time_ms = 1, keepalive_timeout_ms = 2000)
  url <- peer_tls_url("h2", "/hello.txt")
  reuse_get(url, pool)
  Sys.sleep(0.05)
  r <- reuse_get(url, pool)
  expect_true(r$reused_connection)
  expect_counters(pool, hits = 1, discarded_stale = 0)
  # Without keepalive_time_ms no PING is sent, even to a server that would never answer it.
  skip_if_no_h2_script()
  pool <- c_pool_new()
  c_perform(peer_h2_script_url("/ping-silent"), http_version = "required", pool = pool)
  Sys.sleep(0.05)
  t <- timed(c_perform(peer_h2_script_url("/ok"), http_version = "required", pool = pool))
  expect_true(t$value$reused_connection)
  expect_lt(t$seconds, 1)
})

test_that("idle connections expire after idle_timeout_ms", {
  skip_if_no_peers()
  for (s in reuse_servers()[c(1, 3)]) {
    if (is.null(s)) next
    pool <- c_pool_new(idle_timeout_ms = 400)
    expect_false(reuse_get(s[[2]](), pool, http_version = s[[3]])$reused_connection, info = s[[1]])
    Sys.sleep(0.05)
    expect_true(reuse_get(s[[2]](), pool, http_version = s[[3]])$reused_connection, info = s[[1]])
    Sys.sleep(0.6)
    expect_false(reuse_get(s[[2]](), pool, http_version = s[[3]])$reused_connection, info = s[[1]])
    expect_counters(pool, idle = 1, hits = 1, misses = 2, discarded_expired = 1, info = s[[1]])
  }
})

test_that("max_per_host evicts the host's longest-waiting connection", {
  skip_if_no_peers()
  pool <- c_pool_new(max_per_host = 2)
  url <- peer_nginx_url("/hello.txt")
  # Three keys for one host: the default, verify = FALSE and http_version = "off".
  a <- function() c_perform(url, pool = pool)
  b <- function() c_perform(url, pool = pool, verify = FALSE)
  c <- function() c_perform(url, pool = pool, http_version = "off")
  expect_false(a()$reused_connection)
  expect_false(b()$reused_connection)
  expect_false(c()$reused_connection)
  expect_counters(pool, idle = 2, discarded_capacity = 1)
  expect_false(a()$reused_connection)  # the first connection was the one evicted
  expect_counters(pool, idle = 2, discarded_capacity = 2)
  expect_true(c()$reused_connection)
  expect_counters(pool, idle = 2, hits = 1, misses = 4, discarded_capacity = 2)
})

test_that("max_idle evicts the longest-waiting connection of any host", {
  skip_if_no_peers()
  skip_if_no_h2_script()
  pool <- c_pool_new(max_idle = 2)
  nginx <- function() c_perform(peer_nginx_url("/hello.txt"), pool = pool)$reused_connection
  script <- function() c_perform(peer_script_url("/hello"), pool = pool)$reused_connection
  other <- function() c_perform(peer_h2_script_url("/ok", h1 = TRUE), pool = pool)$reused_connection
  expect_equal(c(nginx(), script(), other()), c(FALSE, FALSE, FALSE))
  expect_counters(pool, idle = 2, discarded_capacity = 1)
  expect_true(other())
  expect_false(nginx())
  expect_false(script())
  expect_counters(pool, idle = 2, hits = 1, misses = 5, discarded_capacity = 3)
})

test_that("a connection the server closed while idle is found stale and replaced", {
  skip_if_no_h2_script()
  pool <- c_pool_new()
  url <- function(path) peer_h2_script_url(path, h1 = TRUE)
  first <- c_perform(url("/idle-close?ms=100"), pool = pool)
  expect_counters(pool, idle = 1)
  Sys.sleep(0.4)
  r <- c_perform(url("/ok"), pool = pool)
  expect_equal(r$status, 200L)
  expect_false(r$reused_connection)
  expect_false(identical(header_value(r$headers, "X-Conn"), header_value(first$headers, "X-Conn")))
  expect_counters(pool, idle = 1, hits = 0, misses = 2, discarded_stale = 1)
})

test_that("a request on a connection the server drops is retried once on a new one", {
  skip_if_no_h2_script()
  url <- function(path) peer_h2_script_url(path, h1 = TRUE)
  gone <- "the server closed the connection without sending a response"
  for (method in c("GET", "HEAD", "PUT", "DELETE", "OPTIONS")) {
    pool <- c_pool_new()
    first <- c_perform(url("/drop-next"), pool = pool)
    r <- c_perform(url("/ok"), method = method, pool = pool, trace = TRUE)
    expect_equal(r$status, 200L, info = method)
    expect_false(r$reused_connection, info = method)
    expect_equal(header_value(r$headers, "X-Request-Index"), "1", info = method)
    expect_false(identical(header_value(r$headers, "X-Conn"), header_value(first$headers, "X-Conn")))
    reused <- r$trace$detail[r$trace$event == "connection.reused"]
    expect_equal(reused, c("127.0.0.1", "stale; retrying on a new connection"), info = method)
    expect_counters(pool, idle = 1, hits = 1, misses = 1, info = method)
  }
  # A POST that was sent whole may have been processed: it is not sent again.
  pool <- c_pool_new()
  c_perform(url("/drop-next"), pool = pool)
  e <- expect_error(c_perform(url("/ok"), method = "POST", body = charToRaw("data"), pool = pool),
                    class = "mv_io_error")
  expect_equal(conditionMessage(e), gone)
  # A streamed request body cannot be produced twice.
  pool <- c_pool_new()
  c_perform(url("/drop-next"), pool = pool)
  sent <- FALSE
  f <- function() {
    if (sent) return(NULL)
    sent <<- TRUE
    charToRaw("data")
  }
  e <- expect_error(c_perform(url("/ok"), method = "PUT", body_function = f, pool = pool),
                    class = "mv_io_error")
  expect_equal(conditionMessage(e), gone)
  # Only one retry: a new connection that also fails ends the request.
  pool <- c_pool_new()
  c_perform(url("/drop-next"), pool = pool)
  e <- expect_error(c_perform(url("/close-now"), pool = pool), class = "mv_io_error")
  expect_equal(conditionMessage(e), gone)
  # Without a pool nothing is reused, so nothing is retried.
  e <- expect_error(c_perform(url("/close-now")), class = "mv_io_error")
  expect_equal(conditionMessage(e), gone)
})

test_that("a request the server refused while its body was going out is not sent again", {
  skip_if_no_peers()
  # The server reads only the head, answers 413 and resets: the body write fails after bytes of
  # the request reached it, so only an idempotent method may go again.
  body <- as.raw(rep(0x61, 24 * 1024 * 1024))
  for (method in c("POST", "PUT")) {
    key <- paste0("reject-", method, "-", basename(tempfile("")))
    pool <- c_pool_new()
    c_perform(peer_script_url("/hello"), pool = pool)
    r <- tryCatch(c_perform(peer_script_url(paste0("/reject-upload", peer_query(key = key))),
                            method = method, body = body, pool = pool),
                  error = identity)
    count <- as.integer(trimws(rawToChar(c_perform(
      peer_script_url(paste0("/flaky-count", peer_query(key = key))))$body)))
    if (method == "POST") {
      expect_s3_class(r, "mv_io_error")
      expect_identical(count, 1L)
    } else {
      # The retry meets the same refusal on its new connection.
      expect_identical(count, 2L)
    }
  }
})

test_that("a pool used across a fork counts the fork in the child and keeps working in both", {
  skip_on_os("windows")
  skip_if_no_peers()
  servers <- reuse_servers()
  servers <- servers[vapply(servers, function(s) s[[1]] %in% c("nginx http/1.1", "nginx h2"), TRUE)]
  for (s in servers) {
    pool <- c_pool_new()
    expect_false(reuse_get(s[[2]](), pool, http_version = s[[3]])$reused_connection)
    job <- parallel::mcparallel(tryCatch({
      before <- c_pool_stats(pool)
      r1 <- reuse_get(s[[2]](), pool, http_version = s[[3]])
      r2 <- reuse_get(s[[2]](), pool, http_version = s[[3]])
      list(before = before, reused = c(r1$reused_connection, r2$reused_connection),
           major = r1$http_major, after = c_pool_stats(pool))
    }, error = function(e) conditionMessage(e)), silent = TRUE)
    res <- parallel::mccollect(job, wait = FALSE, timeout = 30)
    if (is.null(res)) {
      tools::pskill(job$pid)
      parallel::mccollect(job, wait = FALSE, timeout = 1)
      fail(paste(s[[1]], ": the child did not finish within 30 s"))
      next
    }
    child <- res[[1]]
    expect_type(child, "list")
    if (!is.list(child)) next
    # Reading the counters does not look for a fork; the first request does.
    expect_equal(child$before[c("idle", "forks_detected")], c(idle = 1, forks_detected = 0))
    expect_equal(child$reused, c(FALSE, TRUE), info = s[[1]])
    expect_equal(child$major, s[[4]], info = s[[1]])
    expect_equal(child$after[c("idle", "hits", "misses", "discarded_fork", "forks_detected")],
                 c(idle = 1, hits = 1, misses = 2, discarded_fork = 1, forks_detected = 1), info = s[[1]])
    # The parent's connection was never touched by the child.
    r <- reuse_get(s[[2]](), pool, http_version = s[[3]])
    expect_true(r$reused_connection, info = s[[1]])
    expect_equal(r$status, 200L)
    expect_counters(pool, idle = 1, hits = 1, misses = 1, discarded_fork = 0, forks_detected = 0,
                    info = s[[1]])
  }
})
