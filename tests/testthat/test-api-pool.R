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
