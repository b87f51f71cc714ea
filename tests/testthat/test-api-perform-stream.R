# mv_perform_stream(): the body handed to an R callback piece by piece, against nginx.

collector <- function(stop_after = Inf) {
  env <- new.env()
  env$pieces <- list()
  env$callback <- function(piece) {
    env$pieces[[length(env$pieces) + 1L]] <- piece
    length(env$pieces) < stop_after
  }
  env
}

test_that("the pieces concatenate to the whole body, decoded", {
  skip_if_no_peers()
  for (name in c("big.bin", "chunked.txt")) {
    got <- collector()
    resp <- mv_perform_stream(mv_request(peer_nginx_url(name)), got$callback)
    expect_s3_class(resp, "mv_response")
    expect_equal(mv_status(resp), 200L)
    expect_length(mv_resp_raw(resp), 0)
    expect_gt(length(got$pieces), 1)
    expect_identical(do.call(c, got$pieces), readBin(peer_nginx_file(name), "raw", 1e8), info = name)
  }
  # A gzip body arrives decoded, as mv_perform() would keep it.
  got <- collector()
  mv_perform_stream(mv_request(peer_nginx_url("/gzip/text.txt")), got$callback)
  expect_identical(do.call(c, got$pieces), mv_resp_raw(mv_perform(mv_request(peer_nginx_url("/gzip/text.txt")))))
})

test_that("FALSE stops the transfer early and still returns the response", {
  skip_if_no_peers()
  got <- collector(stop_after = 1)
  resp <- mv_perform_stream(mv_request(peer_nginx_url("big.bin")), got$callback)
  expect_equal(mv_status(resp), 200L)
  expect_length(got$pieces, 1L)
  expect_lt(length(got$pieces[[1]]), 8388608)
  # TRUE, NULL and any other value go on.
  n <- 0
  for (value in list(TRUE, NULL, NA, 1)) {
    n <- 0
    mv_perform_stream(mv_request(peer_nginx_url("hello.txt")), function(piece) {
      n <<- n + length(piece)
      value
    })
    expect_equal(n, 17)
  }
})

test_that("an R error inside the callback comes out unchanged", {
  skip_if_no_peers()
  cond <- structure(class = c("my_error", "error", "condition"),
                    list(message = "stop here", call = NULL))
  e <- tryCatch(mv_perform_stream(mv_request(peer_nginx_url("big.bin")), function(piece) stop(cond)),
                error = identity)
  expect_identical(e, cond)
  # The pool is fine afterwards.
  expect_equal(mv_status(mv_perform(mv_request(peer_nginx_url("hello.txt")))), 200L)
})

test_that("status errors are honoured after the transfer", {
  skip_if_no_peers()
  got <- collector()
  req <- mv_request(peer_nginx_url("/missing")) |> mv_error_on_status()
  e <- expect_error(mv_perform_stream(req, got$callback), class = "mv_http_client_error")
  expect_equal(mv_status(e$response), 404L)
  resp <- mv_perform_stream(mv_request(peer_nginx_url("/missing")), got$callback)
  expect_equal(mv_status(resp), 404L)
})

test_that("arguments are checked before anything is sent", {
  expect_error(mv_perform_stream("http://h/", identity), "`req` must be a request made by mv_request()",
               fixed = TRUE)
  expect_error(mv_perform_stream(mv_request("http://127.0.0.1:1/"), "f"),
               "`callback` must be a function of one argument", fixed = TRUE)
})
