# mv_perform_iterative() against the scripted server's /pages: each way of naming the next page,
# a page that fails midway, the limits, the progress bar and interrupts.

pages_req <- function(...) mv_request(peer_script_url(paste0("/pages", peer_query(...))))

page_json <- function(resp) mv_resp_json(resp, simplifyVector = FALSE)
page_items <- function(resp) unlist(page_json(resp)$items)

test_that("mv_perform_iterative() checks its arguments, naming them", {
  req <- mv_request("http://127.0.0.1:1/")
  cases <- list(
    list(quote(mv_perform_iterative("x", mv_next_link())), "`req` must be a request"),
    list(quote(mv_perform_iterative(req, "next")), "`next_req` must be a function"),
    list(quote(mv_perform_iterative(req, mv_next_link(), max_reqs = 0)), "`max_reqs` must be"),
    list(quote(mv_perform_iterative(req, mv_next_link(), on_error = "continue")), "`on_error` must be"),
    list(quote(mv_perform_iterative(req, mv_next_link(), progress = NA)), "`progress` must be")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "mv_argument_error")
    expect_match(conditionMessage(err), "^mv_perform_iterative\\(\\): ")
    expect_match(conditionMessage(err), case[[2]])
  }
})

test_that("every scheme fetches every page once, keeping the request's other parameters", {
  skip_if_no_script_server()
  pages_of <- function(r) mv_resp_json(r)$pages
  complete <- function(r) {
    j <- mv_resp_json(r)
    max(j$items) >= j$total
  }
  cases <- list(
    list(what = "relative links", req = pages_req(style = "link", n = 4, q = "x"),
         nxt = mv_next_link()),
    list(what = "absolute links", req = pages_req(style = "link", n = 4, q = "x", abs = 1),
         nxt = mv_next_link()),
    list(what = "cursor", req = pages_req(style = "cursor", n = 4, q = "x"),
         nxt = mv_next_cursor("cursor", function(r) mv_resp_json(r)$`next`)),
    list(what = "page numbers", req = pages_req(style = "page", n = 4, q = "x"),
         nxt = mv_next_offset("page", resp_pages = pages_of)),
    list(what = "offsets", req = pages_req(style = "offset", n = 4, q = "x", offset = 0),
         nxt = mv_next_offset("offset", start = 0, by = 2, resp_complete = complete))
  )
  for (case in cases) {
    resps <- mv_perform_iterative(case$req, case$nxt, progress = FALSE)
    expect_length(resps, 4)
    expect_identical(mv_resps_data(resps, page_items), 1:8, label = case$what)
    for (resp in resps) {
      query <- page_json(resp)$query
      expect_identical(unlist(query$q), "x", label = case$what)
      # The parameter that names the page is replaced, never repeated.
      expect_true(all(lengths(query) == 1L), label = case$what)
    }
  }
})

test_that("max_reqs ends the loop without asking for a request it would not send", {
  skip_if_no_script_server()
  calls <- 0L
  counting <- function(resp, req) {
    calls <<- calls + 1L
    mv_next_offset("page")(resp, req)
  }
  resps <- mv_perform_iterative(pages_req(style = "page", n = 10), counting, max_reqs = 3,
                                progress = FALSE)
  expect_identical(vapply(resps, function(r) page_json(r)$page, 1L), 1:3)
  expect_identical(calls, 2L)
  one <- mv_perform_iterative(pages_req(style = "page"), function(resp, req) stop("not called"),
                              max_reqs = 1, progress = FALSE)
  expect_length(one, 1)
})

test_that("a page that fails midway stops the loop; with \"return\" the pages so far are kept", {
  skip_if_no_script_server()
  cases <- list(
    list(what = "an error status", how = "500", status_errors = TRUE,
         class = "mv_http_server_error"),
    list(what = "a broken connection", how = "close", status_errors = FALSE,
         class = "mv_http_parse_error")
  )
  for (case in cases) {
    req <- pages_req(style = "page", n = 5, fail = 3, how = case$how) |>
      mv_error_on_status(case$status_errors)
    out <- mv_perform_iterative(req, mv_next_offset("page"), on_error = "return", progress = FALSE)
    expect_length(out, 3)
    expect_identical(mv_resps_data(out, page_items), 1:4, label = case$what)
    expect_s3_class(out[[3]], case$class)
    expect_length(mv_resps_failures(out), 1)
    expect_error(mv_perform_iterative(req, mv_next_offset("page"), progress = FALSE),
                 class = case$class)
  }
  # Without status errors a 500 is a page like any other, as mv_perform() returns it.
  out <- mv_perform_iterative(pages_req(style = "page", n = 4, fail = 3), mv_next_offset("page"),
                              max_reqs = 4, on_error = "return", progress = FALSE)
  expect_identical(vapply(out, mv_resp_status, 1L), c(200L, 200L, 500L, 200L))
})

test_that("a next_req that returns something else is an error naming it, whatever on_error says", {
  skip_if_no_script_server()
  for (bad in list("http://127.0.0.1/", list(), NA)) {
    err <- expect_error(mv_perform_iterative(pages_req(), function(resp, req) bad,
                                             on_error = "return", progress = FALSE),
                        class = "mv_argument_error")
    expect_match(conditionMessage(err), paste0("^mv_perform_iterative\\(\\): `next_req` must ",
                                               "return a request made by mv_request\\(\\) or NULL, not "))
  }
  # Its own errors pass through as they are.
  expect_error(mv_perform_iterative(pages_req(), function(resp, req) stop("cannot read the page"),
                                    on_error = "return", progress = FALSE),
               "cannot read the page")
})

test_that("an interrupt stops the loop at once, even with on_error = \"return\"", {
  skip_if_no_script_server()
  skip_on_os("windows")
  slow <- mv_request(peer_script_url(paste0("/slow-head", peer_query(ms = 5000))))
  nxt <- function(resp, req) if (grepl("/pages", mv_resp_url(resp))) slow
  got <- under_interrupt(mv_perform_iterative(pages_req(), nxt, on_error = "return", progress = FALSE))
  expect_s3_class(got$condition, "mv_interrupted_error")
  expect_prompt(got, "iterative")
  expect_identical(mv_resp_status(mv_perform(pages_req())), 200L)
})

test_that("the progress bar counts the requests, up to the number of pages once known", {
  skip_if_no_script_server()
  saved <- options(cli.progress_handlers = "logger", cli.progress_handlers_only = "logger",
                   cli.progress_show_after = 0)
  on.exit(options(saved), add = TRUE)
  run <- function(nxt, progress = TRUE) {
    capture.output(invisible(mv_perform_iterative(pages_req(style = "page", n = 3), nxt,
                                                  progress = progress)))
  }
  known <- mv_next_offset("page", resp_pages = function(r) mv_resp_json(r)$pages)
  lines <- run(known)
  expect_match(lines[[1]], "0/20 created")
  expect_match(lines[[length(lines)]], "3/3 terminated \\(done\\)")
  # Without a count the bar's total stays max_reqs.
  lines <- run(function(resp, req) if (page_json(resp)$page < 3L) mv_next_offset("page")(resp, req))
  expect_match(lines[[length(lines)]], "3/20 terminated \\(done\\)")
  expect_length(run(known, progress = FALSE), 0)
  old <- options(morvel.progress = FALSE)
  on.exit(options(old), add = TRUE)
  expect_length(run(known), 0)
})
