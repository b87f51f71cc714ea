# Connection pools through the R interface.

test_that("pools convert seconds to milliseconds and the default pool is made once", {
  pool <- morvel::mv_pool_new(max_idle = 3, max_per_host = 2, idle_timeout = 1.5,
                              keepalive_time = 10, keepalive_timeout = 5)
  expect_s3_class(pool, "mv_pool")
  expect_identical(morvel::mv_pool_config(pool)[c("max_idle", "max_per_host", "idle_timeout_ms",
                                                  "keepalive_time_ms", "keepalive_timeout_ms")],
                   c(max_idle = 3, max_per_host = 2, idle_timeout_ms = 1500,
                     keepalive_time_ms = 10000, keepalive_timeout_ms = 5000))
  stats <- morvel::mv_pool_stats(pool)
  expect_type(stats, "double")
  expect_true(all(c("idle", "hits", "misses") %in% names(stats)))
  expect_identical(morvel::mv_default_pool(), morvel::mv_default_pool())
  expect_output(print(pool), "<mv_pool> 0 idle")
})

test_that("print() and str() of a pool", {
  pool <- morvel::mv_pool_new()
  expect_snapshot({
    print(pool)
    str(pool)
  })
})

test_that("a pool read back from a file says it is unusable, and requests that name it are refused", {
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(morvel::mv_pool_new(), path)
  pool <- readRDS(path)
  req <- morvel::mv_request("http://127.0.0.1:1/") |> morvel::mv_pool(pool)
  for (perform in list(function(r) morvel::mv_perform(r), function(r) morvel::mv_stream_open(r),
                       function(r) morvel::mv_perform_stream(r, function(bytes) TRUE))) {
    e <- tryCatch(perform(req), error = function(e) e)
    expect_s3_class(e, "mv_argument_error")
    expect_identical(e$arg, "req")
  }
  expect_snapshot(error = TRUE, {
    print(pool)
    morvel::mv_perform(req)
    morvel::mv_pool_stats(pool)
    morvel::mv_pool_config(pool)
  })
})
