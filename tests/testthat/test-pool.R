# The pool routines and the build information: C_mv_pool_new, C_mv_pool_valid, C_mv_pool_stats,
# C_mv_pool_config, C_mv_pool_clear and C_mv_build_info. None of them touches the network.

pool_config <- function(pool) .Call(morvel:::C_mv_pool_config, pool)
pool_valid <- function(pool) .Call(morvel:::C_mv_pool_valid, pool)
pool_clear <- function(pool) .Call(morvel:::C_mv_pool_clear, pool)

config_names <- c("max_idle", "max_per_host", "idle_timeout_ms", "keepalive_time_ms",
                  "keepalive_timeout_ms")
stats_names <- c("idle", "hits", "misses", "discarded_stale", "discarded_expired",
                 "discarded_capacity", "discarded_unusable", "discarded_fork", "forks_detected")

# A handle as it is after R has let go of its address: what serialization leaves of an external
# pointer (same tag, null address).
dead_copy <- function(handle) unserialize(serialize(handle, NULL))

test_that("a new pool takes each setting only when it is greater than 0", {
  cases <- list(
    list(args = list(0, 0, 0, 0, 0), want = c(16, 6, 30000, 0, 0)),
    list(args = list(NA, 2, -1, 5000, 1000), want = c(16, 2, 30000, 5000, 1000)),
    list(args = list(1L, 1L, 250.9, NA_real_, -5), want = c(1, 1, 250, 0, 0)),
    list(args = list(64, 0, 600000, 15000, 0), want = c(64, 6, 600000, 15000, 0))
  )
  for (case in cases) {
    pool <- do.call(c_pool_new, case$args)
    info <- paste(format(case$args), collapse = ", ")
    expect_identical(typeof(pool), "externalptr", info = info)
    expect_true(pool_valid(pool), info = info)
    config <- pool_config(pool)
    expect_identical(typeof(config), "double", info = info)
    expect_identical(names(config), config_names, info = info)
    expect_equal(unname(config), case$want, info = info)
  }
})

test_that("a new pool's counters are nine zeros under their names", {
  stats <- c_pool_stats(c_pool_new())
  expect_identical(typeof(stats), "double")
  expect_identical(stats, stats::setNames(rep(0, 9), stats_names))
})

test_that("clearing a pool returns NULL and leaves its counters alone", {
  pool <- c_pool_new()
  expect_null(pool_clear(pool))
  expect_null(pool_clear(pool))
  expect_true(pool_valid(pool))
  expect_identical(c_pool_stats(pool), stats::setNames(rep(0, 9), stats_names))
})

test_that("anything but a live pool handle is not usable", {
  not_pools <- list(NULL, NA, 1L, "pool", list(), quote(mv_pool), dead_copy(c_pool_new()))
  for (x in not_pools) {
    info <- paste(class(x), collapse = "/")
    expect_identical(pool_valid(x), FALSE, info = info)
    expect_null(c_pool_stats(x), info = info)
    expect_null(pool_config(x), info = info)
    expect_null(pool_clear(x), info = info)
  }
})

test_that("a stream handle is not a pool handle", {
  skip_if_no_peers()
  r <- c_perform(peer_nginx_url("/hello.txt"), stream = TRUE)
  expect_identical(typeof(r$stream), "externalptr")
  expect_false(pool_valid(r$stream))
  expect_null(c_pool_stats(r$stream))
  expect_null(pool_config(r$stream))
  expect_null(pool_clear(r$stream))
  .Call(morvel:::C_mv_stream_abort, r$stream)
})

test_that("pools that are collected release their connections", {
  skip_if_no_peers()
  key <- basename(tempfile("pool-release-"))
  url <- peer_script_url(paste0("/hello", peer_query(track = key)))
  pools <- lapply(1:5, function(i) {
    pool <- c_pool_new()
    expect_equal(c_perform(url, pool = pool)$status, 200L)
    expect_equal(c_pool_stats(pool)[["idle"]], 1)
    pool
  })
  # While the pools live, their idle connections stay open.
  expect_identical(peer_conn_count_settled(key, c(open = 5, closed = 0)), c(open = 5, closed = 0))
  rm(pools)
  invisible(gc())
  expect_identical(peer_conn_count_settled(key, c(open = 0, closed = 5)), c(open = 0, closed = 5))
})

test_that("the build information lists the backend and the fixed features", {
  info <- .Call(morvel:::C_mv_build_info)
  expect_type(info, "list")
  expect_identical(names(info), c("tls_backend", "trust", "tls_available", "revocation_default",
                                  "tls_capabilities", "compression", "ipv6", "http"))
  expect_identical(info$tls_backend, .Call(morvel:::C_mv_tls_backend))
  expect_identical(info$tls_backend, "openssl")
  expect_identical(info$trust, "OpenSSL system defaults")
  expect_identical(info$tls_available, TRUE)
  expect_identical(info$revocation_default, FALSE)
  expect_identical(info$tls_capabilities, c("pins", "tls13", "ca_file", "ca_extra", "client_cert"))
  expect_match(info$compression, "^gzip, deflate(, br)?(, zstd)?$")
  expect_identical(info$ipv6, TRUE)
  expect_identical(info$http, c("HTTP/1.1", "HTTP/2"))
})
