with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  do.call(Sys.setenv, as.list(vars))
  on.exit({
    for (name in names(old)) {
      if (is.na(old[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, setNames(list(old[[name]]), name))
    }
  })
  force(code)
}

test_that("plain HTTP goes through a real proxy in absolute form", {
  skip_if_no_proxy_peers()
  skip_if_no_peers()
  r <- c_perform(peer_nginx_url("/hello.txt"), proxy = peer_proxy_url("tinyproxy"))
  expect_equal(r$status, 200L)
  expect_equal(rawToChar(r$body), "hello from nginx\n")
  expect_true(r$proxy_used)
  expect_equal(r$url, peer_nginx_url("/hello.txt"))
})

test_that("the absolute-form head carries Basic credentials, decoded from the proxy URL", {
  skip_if_no_proxy_peers()
  proxy <- peer_proxy_url("script", user = "us%3Aer", password = "p%40ss%20word")
  r <- c_perform("http://echo.invalid/_echo/path?q=1", proxy = proxy)
  echoed <- rawToChar(r$body)
  lines <- strsplit(echoed, "\r\n", fixed = TRUE)[[1]]
  expect_equal(lines[1], "GET http://echo.invalid/_echo/path?q=1 HTTP/1.1")
  expected <- paste("Basic", jsonlite_free_base64("us:er:p@ss word"))
  expect_equal(lines[2], paste("Proxy-Authorization:", expected))
  expect_true("Host: echo.invalid" %in% lines)
  # The credentials never show in what the result reports.
  expect_false(grepl("p%40ss|p@ss", paste(r$url, collapse = "")))
})

test_that("https goes through a CONNECT tunnel, with and without credentials", {
  skip_if_no_proxy_peers()
  skip_if_no_tls_peers()
  ca <- peer_tls_ca()
  for (kind in c("tinyproxy", "tinyproxy-auth")) {
    r <- c_perform(peer_tls_url("good", "/hello.txt"), proxy = peer_proxy_url(kind), tls = list(ca_file = ca))
    expect_equal(r$status, 200L, info = kind)
    expect_true(r$proxy_used)
    expect_equal(r$tls_version %in% c("TLSv1.2", "TLSv1.3"), TRUE)
  }
  r <- c_perform(peer_tls_url("good", "/hello.txt"), proxy = peer_proxy_url("script", user = "u", password = "p"),
                  tls = list(ca_file = ca))
  expect_equal(r$status, 200L)
  connect <- rawToChar(peer_proxy_last("connect"))
  expect_match(connect, "^CONNECT localhost:[0-9]+ HTTP/1.1\r\n")
  expect_match(connect, "Proxy-Authorization: Basic dTpw\r\n")
})

test_that("proxy failures have their classes and messages", {
  skip_if_no_proxy_peers()
  skip_if_no_tls_peers()
  e <- expect_error(c_perform(peer_tls_url("good", "/hello.txt"), proxy = peer_proxy_url("tinyproxy-auth", credentials = FALSE),
                               tls = list(ca_file = peer_tls_ca())),
                    class = "mv_proxy_auth_error")
  expect_s3_class(e, "mv_proxy_error")
  expect_equal(conditionMessage(e), "proxy requires authentication (407)")
  # The scripted proxy's misbehaviour for each target host (tools/peers/proxy_script.py); the
  # first class is the condition's own, the second its parent.
  cases <- list(
    list("auth-required", c("mv_proxy_auth_error", "mv_proxy_error"),
         "proxy requires authentication (407)", "connect"),
    list("extra-bytes", c("mv_proxy_error", "mv_error"),
         "proxy sent 2 unexpected bytes after CONNECT", "connect"),
    list("status-502", c("mv_proxy_error", "mv_error"), "proxy refused CONNECT with status 502",
         "connect"),
    # A reply that is not HTTP fails as any malformed head does. Every failure before the tunnel
    # is open, and before its handshake is done, is in the phase of that step.
    list("garbage", c("mv_http_parse_error", "mv_error"), "malformed response head", "connect"),
    list("close", c("mv_proxy_error", "mv_error"), "proxy closed the connection during CONNECT",
         "connect"),
    list("truncated", c("mv_proxy_error", "mv_error"), "proxy closed the connection during CONNECT",
         "connect"),
    list("stall", c("mv_timeout_error", "mv_error"), "the total deadline of 0.4 s expired",
         "connect"),
    list("tls-close", c("mv_tls_handshake_error", "mv_tls_error"),
         "peer closed during the TLS handshake", "tls"),
    list("tls-garbage", c("mv_tls_handshake_error", "mv_tls_error"),
         "^TLS handshake failed: .*wrong version number", "tls"),
    list("tls-stall", c("mv_timeout_error", "mv_error"), "the total deadline of 0.4 s expired",
         "tls")
  )
  script <- peer_proxy_url("script")
  for (case in cases) {
    host <- case[[1]]
    e <- tryCatch(c_perform(sprintf("https://%s.invalid/", host), proxy = script, timeout_ms = 400),
                  error = identity)
    expect_identical(class(e)[1:2], case[[2]], label = host)
    expect_s3_class(e, "morvel_error")
    if (startsWith(case[[3]], "^")) {
      expect_match(conditionMessage(e), case[[3]], label = host)
    } else {
      expect_identical(conditionMessage(e), case[[3]], label = host)
    }
    expect_identical(e$phase, case[[4]], label = host)
  }
})

test_that("the proxy environment variables are read at each request, and no_proxy exempts", {
  skip_if_no_proxy_peers()
  skip_if_no_peers()
  script <- peer_proxy_url("script")
  with_env(c(http_proxy = script, no_proxy = ""), {
    r <- c_perform("http://echo.invalid/_echo/env", proxy = NULL)
    expect_true(r$proxy_used)
    expect_match(rawToChar(r$body), "^GET http://echo.invalid/_echo/env HTTP/1.1")
    # NA and TRUE leave the choice to the environment too; FALSE turns proxies off.
    expect_true(c_perform("http://echo.invalid/_echo/env", proxy = NA)$proxy_used)
    expect_true(c_perform("http://echo.invalid/_echo/env", proxy = TRUE)$proxy_used)
    # (A loopback target, so that going direct never asks a resolver off the machine.)
    direct <- c_perform(peer_nginx_url("/hello.txt"), proxy = FALSE)
    expect_false(direct$proxy_used)
    expect_equal(direct$status, 200L)
  })
  with_env(c(http_proxy = script, no_proxy = "127.0.0.1"), {
    r <- c_perform(peer_nginx_url("/hello.txt"), proxy = NULL)
    expect_false(r$proxy_used)
  })
  # Ranges exempt the addresses in them, through the public interface too.
  for (range in c("127.0.0.0/8", "example.org, 127.0.0.1/32", "*")) {
    with_env(c(http_proxy = script, no_proxy = range), {
      r <- mv_perform(mv_request(peer_nginx_url("/hello.txt")))
      expect_false(r$proxy_used, info = range)
    })
  }
  with_env(c(http_proxy = script, no_proxy = "10.0.0.0/8, 127.0.0.2/32"), {
    r <- c_perform("http://127.0.0.1:9/_echo/env", proxy = NULL)
    expect_true(r$proxy_used)
  })
  with_env(c(http_proxy = "http://127.0.0.1:1", no_proxy = ""), {
    e <- expect_error(c_perform(peer_nginx_url("/hello.txt"), proxy = NULL), class = "mv_connect_error")
    r <- c_perform(peer_nginx_url("/hello.txt"), proxy = FALSE)
    expect_false(r$proxy_used)
  })
})

test_that("malformed proxy URLs are refused without echoing a password", {
  e <- expect_error(c_perform("http://h.invalid/", proxy = "socks4://u:s3cret@127.0.0.1:1"),
                    class = "mv_proxy_error")
  expect_false(grepl("s3cret", conditionMessage(e)))
  e <- expect_error(c_perform("http://h.invalid/", proxy = "http://u:s3cret%zz@127.0.0.1:1"),
                    class = "mv_proxy_error")
  expect_false(grepl("s3cret", conditionMessage(e)))
})

test_that("a SOCKS5 proxy carries http, https and HTTP/2, resolving the names itself", {
  skip_if_no_socks_peers()
  skip_if_no_tls_peers()
  socks <- sprintf("socks5h://127.0.0.1:%d", peer_socks_port("open"))
  plain <- mv_perform(mv_request(peer_nginx_url("/hello.txt")) |> mv_proxy(socks))
  expect_identical(mv_resp_status(plain), 200L)
  expect_true(plain$proxy_used)
  # "localhost" is looked up by the proxy; TLS runs end to end, verified as without a proxy.
  tls <- mv_request(peer_tls_url("good", "/hello.txt")) |> mv_proxy(socks) |>
    mv_tls(ca_file = peer_dir_file("certs", "ca.pem"))
  expect_identical(mv_resp_text(mv_perform(tls)), "hello from nginx\n")
  h2c <- sprintf("http://127.0.0.1:%d/hello.txt", peer_tls_ports()[["h2c"]])
  r <- mv_perform(mv_request(h2c) |> mv_proxy(sub("socks5h", "socks5", socks)) |>
                    mv_http_version("required"))
  expect_identical(mv_resp_version(r), "HTTP/2")
  # The environment's all_proxy may name one too.
  with_env(c(all_proxy = socks, no_proxy = ""), {
    expect_true(mv_perform(mv_request(peer_nginx_url("/hello.txt")))$proxy_used)
  })
})

test_that("SOCKS5 credentials are sent, refused ones fail typed, and none is ever shown", {
  skip_if_no_socks_peers()
  skip_if_no_peers()
  port <- peer_socks_port("auth")
  url <- peer_nginx_url("/hello.txt")
  good <- mv_request(url) |> mv_proxy(sprintf("socks5h://socksuser:Socks-Pass_7@127.0.0.1:%d", port))
  expect_identical(mv_resp_status(mv_perform(good)), 200L)
  expect_false(grepl("Socks-Pass_7", paste(capture.output(print(good)), collapse = "\n"),
                     fixed = TRUE))
  cases <- list(
    list(proxy = sprintf("socks5h://socksuser:not-it@127.0.0.1:%d", port),
         message = "the SOCKS5 proxy refused the username and password"),
    list(proxy = sprintf("socks5h://127.0.0.1:%d", port),
         message = "the SOCKS5 proxy requires a username and password")
  )
  for (case in cases) {
    e <- expect_error(mv_perform(mv_request(url) |> mv_proxy(case$proxy)),
                      class = "mv_proxy_auth_error")
    expect_match(conditionMessage(e), case$message, fixed = TRUE)
    expect_false(grepl("not-it", conditionMessage(e), fixed = TRUE))
  }
  # A target the proxy cannot reach is the proxy's refusal, not a connect error of ours.
  e <- expect_error(mv_perform(mv_request("http://127.0.0.1:1/") |>
                                 mv_proxy(sprintf("socks5h://127.0.0.1:%d", peer_socks_port("open")))),
                    class = "mv_proxy_error")
  expect_match(conditionMessage(e), "refused the connection to 127.0.0.1:1", fixed = TRUE)
})

test_that("an https:// proxy is reached over TLS, verified, and carries both schemes", {
  skip_if_no_tls_peers()
  port <- peer_port_file("proxy_tls.port")
  skip_if(is.na(port), "the TLS proxy peer is not running (see tools/test.sh)")
  ca <- peer_dir_file("certs", "ca.pem")
  proxy <- sprintf("https://localhost:%d", port)
  # TLS inside TLS: the origin's handshake runs through the proxy's.
  r <- mv_perform(mv_request(peer_tls_url("good", "/hello.txt")) |> mv_proxy(proxy) |>
                    mv_tls(ca_file = ca))
  expect_identical(mv_resp_text(r), "hello from nginx\n")
  expect_true(r$proxy_used)
  echo <- mv_perform(mv_request("http://echo.invalid/_echo/x") |> mv_proxy(proxy) |>
                       mv_tls(ca_file = ca))
  expect_match(mv_resp_text(echo), "^GET http://echo.invalid/_echo/x HTTP/1.1")
  # The proxy's certificate is checked like a server's: against the system's trust it fails.
  e <- expect_error(mv_perform(mv_request(peer_tls_url("good", "/hello.txt")) |> mv_proxy(proxy)),
                    class = "mv_tls_certificate_error")
  expect_match(conditionMessage(e), "TLS to the proxy localhost: certificate verification failed",
               fixed = TRUE)
  expect_identical(e$phase, "connect")
})
