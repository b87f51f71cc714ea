# Bodies reach R without a copy, in memory R's collector does not count; the library counts it
# and makes R collect when too much of it is held.

body_memory <- function() .Call(morvel:::C_mv_body_memory)

big_body <- function() {
  c_perform(peer_nginx_url("/big.bin"), max_body_bytes = 64 * 1024^2)$body
}

test_that("a body's bytes are counted while R holds it and given back when R collects it", {
  skip_if_no_peers()
  invisible(gc())
  before <- body_memory()[["outstanding_bytes"]]
  body <- big_body()
  expect_gte(body_memory()[["outstanding_bytes"]] - before, file.size(peer_nginx_file("big.bin")))
  rm(body)
  invisible(gc())
  expect_equal(body_memory()[["outstanding_bytes"]], before)
})

test_that("a loop that drops each body holds at most the threshold and two bodies", {
  skip_if_no_peers()
  invisible(gc())
  peak <- 0
  one <- 0
  for (i in 1:24) {
    before <- body_memory()[["outstanding_bytes"]]
    body <- big_body()
    # What one body adds: a request that collected first shows less, or even a drop.
    one <- max(one, body_memory()[["outstanding_bytes"]] - before)
    peak <- max(peak, body_memory()[["outstanding_bytes"]])
  }
  # 24 bodies are far more than the threshold, so without collecting they would pile up.
  expect_gt(24 * one, body_memory()[["threshold_bytes"]] + 2 * one)
  expect_lte(peak, body_memory()[["threshold_bytes"]] + 2 * one)
})

test_that("bodies a caller keeps make R collect once, then raise the threshold", {
  skip_if_no_peers()
  invisible(gc())
  kept <- list()
  while (body_memory()[["outstanding_bytes"]] < body_memory()[["threshold_bytes"]]) {
    kept[[length(kept) + 1L]] <- big_body()
  }
  held <- body_memory()
  kept[[length(kept) + 1L]] <- big_body()
  after <- body_memory()
  expect_equal(after[["collections"]], held[["collections"]] + 1)
  # Nothing kept was freed, and the next collection waits for half as much again.
  expect_gt(after[["outstanding_bytes"]], held[["outstanding_bytes"]])
  expect_equal(after[["threshold_bytes"]], floor(held[["outstanding_bytes"]] * 1.5))
  kept[[length(kept) + 1L]] <- big_body()
  expect_equal(body_memory()[["collections"]], after[["collections"]])
})

test_that("the bodies a loop drops are collected young, with few full collections", {
  skip_if_no_peers()
  invisible(gc())
  before <- body_memory()[["collections"]]
  # gcinfo() reports every full collection, with its level.
  messages <- capture.output(type = "message", {
    invisible(gcinfo(TRUE))
    for (i in 1:24) body <- big_body()
    invisible(gcinfo(FALSE))
  })
  made <- body_memory()[["collections"]] - before
  levels <- sub(".*\\(level ([0-9])\\).*", "\\1", grep("(level", messages, value = TRUE,
                                                      fixed = TRUE))
  expect_gt(made, 0)
  # A full collection costs tens of milliseconds; each one made here would show as level 2.
  expect_lt(sum(levels == "2"), made)
})
