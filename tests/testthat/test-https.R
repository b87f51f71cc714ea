test_that("each test certificate gives its outcome, class and message", {
  skip_if_no_tls_peers()
  ca <- peer_tls_ca()
  cases <- list(
    list("good", NULL, NULL),
    list("tls12", NULL, NULL),
    list("tls13", NULL, NULL),
    list("expired", "mv_tls_certificate_error",
         "certificate verification failed for 'localhost': certificate has expired"),
    list("not-yet-valid", "mv_tls_certificate_error",
         "certificate verification failed for 'localhost': certificate is not yet valid"),
    list("self-signed", "mv_tls_certificate_error",
         "certificate verification failed for 'localhost': self-signed certificate"),
    list("unknown-ca", "mv_tls_certificate_error",
         "certificate verification failed for 'localhost': unable to get local issuer certificate"),
    list("client-auth-eku", "mv_tls_certificate_error",
         "certificate verification failed for 'localhost': it is not valid for server authentication"),
    list("other-host", "mv_tls_hostname_error",
         "certificate is valid but not for 'localhost': hostname mismatch"),
    list("cn-only", "mv_tls_hostname_error", NULL)
  )
  for (case in cases) {
    url <- peer_tls_url(case[[1]], "/hello.txt")
    if (is.null(case[[2]])) {
      r <- c_perform(url, tls = list(ca_file = ca))
      expect_equal(r$status, 200L, info = case[[1]])
      expect_equal(rawToChar(r$body), "hello from nginx\n")
      expect_match(r$tls_version, "^TLSv1\\.[23]$")
      expect_true(nzchar(r$tls_cipher))
      expect_equal(r$trust_backend, "openssl")
      expect_equal(r$remote_ip, "127.0.0.1")
      expect_false(is.na(r$timings_ms[["tls"]]))
    } else {
      e <- expect_error(c_perform(url, tls = list(ca_file = ca)), class = case[[2]])
      expect_s3_class(e, "mv_tls_error")
      expect_equal(e$phase, "tls", info = case[[1]])
      if (!is.null(case[[3]])) expect_equal(conditionMessage(e), case[[3]], info = case[[1]])
      # The subject-alternative-name rule is the library's own; the other checks are OpenSSL's.
      if (case[[1]] != "cn-only") expect_equal(e$native_source, "openssl", info = case[[1]])
    }
  }
})

test_that("the TLS version follows the server and min_version", {
  skip_if_no_tls_peers()
  ca <- peer_tls_ca()
  expect_equal(c_perform(peer_tls_url("tls12", "/hello.txt"), tls = list(ca_file = ca))$tls_version, "TLSv1.2")
  expect_equal(c_perform(peer_tls_url("tls13", "/hello.txt"), tls = list(ca_file = ca))$tls_version, "TLSv1.3")
  e <- expect_error(c_perform(peer_tls_url("tls12", "/hello.txt"), tls = list(ca_file = ca, min_version = 13L)),
                    class = "mv_tls_handshake_error")
  expect_equal(e$phase, "tls")
  r <- c_perform(peer_tls_url("tls12", "/hello.txt"), tls = list(ca_file = ca, min_version = 11L))
  expect_equal(r$tls_version, "TLSv1.2")
})

test_that("an IP literal host needs an IP entry in the certificate", {
  skip_if_no_tls_peers()
  ca <- peer_tls_ca()
  r <- c_perform(peer_tls_url("good", "/hello.txt", host = "127.0.0.1"), tls = list(ca_file = ca))
  expect_equal(r$status, 200L)
  e <- expect_error(c_perform(peer_tls_url("ip-not-in-san", "/hello.txt", host = "127.0.0.1"),
                               tls = list(ca_file = ca)),
                    class = "mv_tls_hostname_error")
  expect_match(conditionMessage(e), "127.0.0.1")
  r <- c_perform(peer_tls_url("ip-not-in-san", "/hello.txt"), tls = list(ca_file = ca))
  expect_equal(r$status, 200L)
})

test_that("verify = FALSE accepts any certificate; the default store does not know the test CA", {
  skip_if_no_tls_peers()
  for (kind in c("self-signed", "expired", "other-host", "unknown-ca")) {
    expect_equal(c_perform(peer_tls_url(kind, "/hello.txt"), verify = FALSE)$status, 200L, info = kind)
  }
  expect_error(c_perform(peer_tls_url("good", "/hello.txt")), class = "mv_tls_certificate_error")
  expect_equal(c_perform(peer_tls_url("good", "/hello.txt"), tls = list(ca_extra = peer_tls_ca()))$status, 200L)
  expect_error(c_perform(peer_tls_url("good", "/hello.txt"), tls = list(ca_file = peer_tls_unknown_ca())),
               class = "mv_tls_certificate_error")
})

test_that("a CA file that cannot be loaded fails closed", {
  skip_if_no_tls_peers()
  missing <- file.path(tempdir(), "no-such-ca.pem")
  for (opt in c("ca_file", "ca_extra")) {
    e <- expect_error(c_perform(peer_tls_url("good", "/hello.txt"), tls = setNames(list(missing), opt)),
                      class = "mv_tls_error")
    expect_match(conditionMessage(e), paste0("^cannot load the CA file ", missing), info = opt)
    expect_equal(e$phase, "tls")
  }
})

test_that("pins are checked after verification, never instead of it", {
  skip_if_no_tls_peers()
  ca <- peer_tls_ca()
  url <- peer_tls_url("good", "/hello.txt")
  good <- peer_tls_pin("good")
  other <- peer_tls_pin("other-host")
  expect_equal(c_perform(url, tls = list(ca_file = ca, pins = c(other, good)))$status, 200L)
  e <- expect_error(c_perform(url, tls = list(ca_file = ca, pins = other)), class = "mv_tls_pin_error")
  expect_equal(conditionMessage(e), "the certificate for 'localhost' matches none of the 1 `pins`")
  e <- expect_error(c_perform(url, tls = list(ca_file = ca, pins = c(good, "sha256//abc"))),
                    class = "mv_tls_unsupported_error")
  expect_equal(conditionMessage(e), "`pins` element 2 is not a sha256// SubjectPublicKeyInfo pin")
  e <- expect_error(c_perform(url, verify = FALSE, tls = list(pins = good)), class = "mv_tls_unsupported_error")
  expect_match(conditionMessage(e), "^`pins` with verify = FALSE is refused")
  # A pin never rescues a certificate that fails verification.
  expect_error(c_perform(peer_tls_url("expired", "/hello.txt"), tls = list(ca_file = ca, pins = peer_tls_pin("expired"))),
               class = "mv_tls_certificate_error")
})

test_that("revocation is refused rather than silently skipped", {
  skip_if_no_tls_peers()
  e <- expect_error(c_perform(peer_tls_url("good", "/hello.txt"), tls = list(revocation = TRUE)),
                    class = "mv_tls_unsupported_error")
  expect_match(conditionMessage(e), "^revocation = TRUE is not supported by the openssl TLS backend")
})

test_that("https bodies, gzip and redirects work as over plain HTTP", {
  skip_if_no_tls_peers()
  ca <- peer_tls_ca()
  r <- c_perform(peer_tls_url("good", "/big.bin"), tls = list(ca_file = ca))
  expect_identical(r$body, readBin(peer_nginx_file("big.bin"), "raw", 8 * 1024^2))
  r <- c_perform(peer_tls_url("good", "/gzip/text.txt"), tls = list(ca_file = ca))
  expect_identical(r$body, readBin(peer_nginx_file("gzip/text.txt"), "raw", 1e7))
  r <- c_perform(peer_tls_url("good", "/r/1"), tls = list(ca_file = ca), trace = TRUE)
  expect_equal(r$redirects, 2L)
  expect_true(all(c("tls.start", "tls.done") %in% r$trace$event))
})

test_that("a redirect from https to http is refused", {
  skip_if_no_tls_peers()
  e <- expect_error(c_perform(peer_tls_url("good", "/to-plain"), tls = list(ca_file = peer_tls_ca())),
                    class = "mv_redirect_error")
  expect_equal(conditionMessage(e), "refusing HTTPS to HTTP redirect")
  expect_equal(e$phase, "read")
  # The other way round is followed.
  r <- c_perform(peer_nginx_url("/to-plain"))
  expect_equal(r$status, 200L)
})

test_that("HTTP/2 required over TLS fails when the server does not negotiate it", {
  skip_if_no_tls_peers()
  e <- expect_error(c_perform(peer_tls_url("tls12", "/hello.txt"), http_version = "required",
                               tls = list(ca_file = peer_tls_ca())),
                    class = "mv_connect_error")
  expect_equal(conditionMessage(e), "HTTP/2 is required, but localhost did not negotiate it")
})

test_that("a relative ca_file names the file of the directory current when the request starts", {
  skip_if_no_tls_peers()
  root <- tempfile("ca-dirs-")
  dir.create(file.path(root, "trusted"), recursive = TRUE)
  dir.create(file.path(root, "untrusted"))
  file.copy(peer_tls_ca(), file.path(root, "trusted", "ca.pem"))
  file.copy(peer_tls_unknown_ca(), file.path(root, "untrusted", "ca.pem"))
  old <- setwd(file.path(root, "trusted"))
  on.exit(setwd(old), add = TRUE)
  url <- peer_tls_url("good", "/hello.txt")
  pool <- c_pool_new()
  expect_equal(c_perform(url, tls = list(ca_file = "ca.pem"), pool = pool)$status, 200L)
  # Neither the cached trust nor the pooled connection of the first directory may serve this one.
  setwd(file.path(root, "untrusted"))
  expect_error(c_perform(url, tls = list(ca_file = "ca.pem"), pool = pool),
               class = "mv_tls_certificate_error")
  setwd(file.path(root, "trusted"))
  r <- c_perform(url, tls = list(ca_file = "ca.pem"), pool = pool)
  expect_equal(r$status, 200L)
  expect_true(r$reused_connection)
})

test_that("a body that only the end delimits fails when TLS does not confirm the end", {
  skip_if_no_tls_script()
  skip_if_no_tls_peers()
  tls <- list(ca_file = peer_tls_ca())
  dir <- tempfile("dl")
  dir.create(dir)
  target <- file.path(dir, "out.txt")
  writeLines("keep me", target)
  e <- expect_error(c_perform(peer_tls_script_url("/unframed"), tls = tls, download_path = target),
                    class = "mv_io_error")
  expect_match(conditionMessage(e), "ended without close_notify after [0-9]+ body bytes: the body may be truncated")
  expect_equal(e$phase, "read")
  # The cut download is never renamed into place, and its temporary file is gone.
  expect_equal(readLines(target), "keep me")
  expect_equal(list.files(dir), "out.txt")
  expect_error(c_perform(peer_tls_script_url("/unframed"), tls = tls), class = "mv_io_error")
  # A close_notify confirms the same body; framed bodies need none.
  for (path in c("/unframed-notify", "/length", "/chunked")) {
    r <- c_perform(peer_tls_script_url(path), tls = tls, download_path = target)
    expect_equal(r$status, 200L, info = path)
    expect_equal(file.size(target), 20000, info = path)
    expect_match(readLines(target, n = 1L), "^line 00000 ", info = path)
  }
  expect_equal(list.files(dir), "out.txt")
})

test_that("a pool resumes TLS sessions, and resume = FALSE makes full handshakes", {
  skip_if_no_tls_script()
  pool <- mv_pool_new()
  other <- mv_pool_new()
  # The scripted server ends the connection after each response, so each request connects anew.
  get <- function(p = pool, ...) {
    resp <- mv_request(peer_tls_script_url("/length")) |> mv_tls(ca_file = peer_tls_ca(), ...) |>
      mv_pool(p) |> mv_perform()
    expect_false(resp$reused_connection)
    mv_resp_tls(resp)$resumed
  }
  expect_false(get())
  expect_true(get())
  expect_true(get())
  expect_false(get(other), label = "a session of another pool")
  expect_false(get(resume = FALSE))
  expect_false(get(resume = FALSE), label = "resume = FALSE kept no session of its own")
  mv_pool_clear(pool)
  expect_false(get(), label = "after mv_pool_clear()")
  expect_true(get())
  expect_named(mv_resp_tls(mv_request(peer_tls_script_url("/length")) |>
                             mv_tls(ca_file = peer_tls_ca()) |> mv_pool(pool) |> mv_perform()),
               c("version", "cipher", "trust", "alpn", "resumed"))
})

test_that("a client certificate is presented to a server that asks, with or without a passphrase", {
  skip_if_no_tls_peers()
  certs <- function(name) peer_dir_file("certs", name)
  url <- peer_tls_url("mtls", "/client-dn")
  base <- mv_request(url) |> mv_pool(mv_pool_new())
  with_ca <- function(...) mv_tls(base, ca_file = certs("ca.pem"), ...)
  # Without one the server answers, but refuses the request.
  expect_identical(mv_resp_status(mv_perform(with_ca())), 400L)
  cases <- list(
    plain = list(client_cert = certs("client-auth-eku.pem"), client_key = certs("client-auth-eku.key")),
    encrypted = list(client_cert = certs("client-auth-eku.pem"),
                     client_key = certs("client-auth-eku.enc.key"), key_password = "morvel-key-pass")
  )
  for (name in names(cases)) {
    req <- do.call(with_ca, cases[[name]])
    resp <- mv_perform(req)
    expect_identical(mv_resp_status(resp), 200L, info = name)
    expect_identical(mv_resp_text(resp), "SUCCESS CN=localhost", info = name)
    # The passphrase shows nowhere a user can look.
    shown <- paste(c(capture.output(print(req)), capture.output(str(unclass(req))),
                     capture.output(print(resp))), collapse = "\n")
    expect_false(grepl("morvel-key-pass", shown, fixed = TRUE), info = name)
  }
  # A connection that presented no certificate never serves a request that has one.
  pool <- mv_pool_new()
  expect_identical(mv_resp_status(mv_perform(mv_pool(with_ca(), pool))), 400L)
  with_cert <- mv_pool(do.call(with_ca, cases$plain), pool)
  expect_identical(mv_resp_status(mv_perform(with_cert)), 200L)
})

test_that("a client key that cannot be read fails naming the file, never asking for a passphrase", {
  skip_if_no_tls_peers()
  certs <- function(name) peer_dir_file("certs", name)
  req <- mv_request(peer_tls_url("mtls", "/client-dn")) |> mv_pool(mv_pool_new())
  cert <- certs("client-auth-eku.pem")
  cases <- list(
    list(args = list(client_key = certs("client-auth-eku.enc.key")),
         message = "cannot load the client key"),
    list(args = list(client_key = certs("client-auth-eku.enc.key"), key_password = "pass-zq81"),
         message = "cannot load the client key"),
    list(args = list(client_key = certs("good.key")), message = "does not match the certificate"),
    list(args = list(client_key = tempfile()), message = "cannot load the client key"),
    list(args = list(), message = "cannot load the client key"),
    list(args = list(client_cert = tempfile()), message = "cannot load the client certificate")
  )
  for (case in cases) {
    args <- utils::modifyList(list(ca_file = certs("ca.pem"), client_cert = cert), case$args)
    e <- expect_error(mv_perform(do.call(mv_tls, c(list(req), args))), class = "mv_tls_error")
    expect_match(conditionMessage(e), case$message, fixed = TRUE)
    expect_false(grepl("pass-zq81", conditionMessage(e), fixed = TRUE))
  }
})
