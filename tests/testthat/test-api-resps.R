# Lists of responses and failures, as the iterative and parallel performs return them.

test_that("successes and failures split a list, and NULL is in neither", {
  ok <- mv_response(200)
  not_found <- mv_response(404)
  failed <- structure(class = c("mv_connect_error", "mv_error", "morvel_error", "error", "condition"),
                      list(message = "refused", call = NULL))
  resps <- list(ok, failed, NULL, not_found)
  expect_identical(mv_resps_successes(resps), list(ok, not_found))
  expect_identical(mv_resps_failures(resps), list(failed))
  expect_identical(mv_resps_successes(list()), list())
  for (bad in list(ok, list(ok, "x"), "x")) {
    err <- expect_error(mv_resps_failures(bad), class = "mv_argument_error")
    expect_match(conditionMessage(err), "^mv_resps_failures\\(\\): `resps` must be a list of responses")
  }
})

test_that("mv_resps_data() combines each kind of page data as its kind is combined", {
  page <- function(text) mv_response(200, c("Content-Type" = "application/json"), text)
  resps <- list(page('{"ids": [1, 2], "rows": [{"a": 1}], "tags": ["x"]}'),
                simpleError("skipped, not a response"),
                page('{"ids": [3], "rows": [{"a": 2}, {"a": 3}], "tags": []}'))
  json <- function(r) mv_resp_json(r, simplifyVector = FALSE)
  cases <- list(
    list(what = "vectors", f = function(r) mv_resp_json(r)$ids, want = c(1L, 2L, 3L)),
    list(what = "data frames", f = function(r) mv_resp_json(r)$rows,
         want = data.frame(a = 1:3)),
    list(what = "lists", f = function(r) json(r)$rows, want = list(list(a = 1L), list(a = 2L), list(a = 3L))),
    # An empty page adds nothing; NULL results are dropped.
    list(what = "NULL", f = function(r) unlist(json(r)$tags), want = "x"),
    list(what = "mixed", f = function(r) if (length(json(r)$ids) == 2L) 1 else list(2),
         want = list(1, list(2)))
  )
  for (case in cases) {
    expect_equal(mv_resps_data(resps, case$f), case$want, label = case$what)
  }
  # An empty last page, which JSON reads as list(), neither breaks the binding nor shows.
  rows <- function(r) mv_resp_json(r)$rows
  with_empty <- c(resps, list(page('{"rows": []}')))
  expect_equal(mv_resps_data(with_empty, rows), data.frame(a = 1:3))
  expect_identical(mv_resps_data(list(page('{"rows": []}')), rows), list())
  expect_null(mv_resps_data(list(), identity))
  # Pages whose columns differ cannot be bound; the message says whose data it was.
  columns <- local({
    i <- 0
    function(r) {
      i <<- i + 1
      data.frame(stats::setNames(list(1), letters[[i]]))
    }
  })
  err <- expect_error(mv_resps_data(list(page("{}"), page("{}")), columns),
                      class = "mv_argument_error")
  expect_match(conditionMessage(err),
               "^mv_resps_data\\(\\): the data frames that `resp_data` returned cannot be bound")
  err <- expect_error(mv_resps_data(resps, "ids"), class = "mv_argument_error")
  expect_match(conditionMessage(err), "`resp_data` must be a function")
})
