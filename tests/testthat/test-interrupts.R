# SIGINT while R code of a callback runs, through C_mv_perform's body callback and request body
# function; the helpers are in helper-interrupts.R.

test_that("an interrupt inside a callback stays R's interrupt and the pool stays usable", {
  skip_if_no_peers()
  skip_on_os("windows")
  # R code that runs until interrupted (R checks for interrupts as it evaluates the loop).
  busy <- function(seconds = 10) {
    end <- proc.time()[["elapsed"]] + seconds
    while (proc.time()[["elapsed"]] < end) NULL
  }
  body_url <- peer_script_url(paste0("/body", peer_query(bytes = 100000, chunk = 1000)))
  once_then <- function(then) {
    sent <- FALSE
    function() {
      if (!sent) {
        sent <<- TRUE
        return(charToRaw("first piece"))
      }
      then()
    }
  }
  cases <- list(
    list(what = "body callback, computing", url = body_url,
         callback = function(bytes) busy()),
    list(what = "body callback, sleeping", url = body_url,
         callback = function(bytes) Sys.sleep(10)),
    list(what = "request body function, computing", url = peer_script_url("/echo"),
         body_function = once_then(busy)),
    # raw(0) means "not yet": the library checks for an interrupt between such calls itself.
    list(what = "request body function, not ready", url = peer_script_url("/echo"),
         body_function = once_then(function() raw(0)))
  )
  for (case in cases) {
    pool <- c_pool_new()
    got <- under_interrupt(c_perform(case$url, method = "POST", pool = pool, timeout_ms = 20000,
                                     body_callback = case$callback,
                                     body_function = case$body_function))
    expect_s3_class(got$condition, "interrupt")
    expect_false(inherits(got$condition, "mv_error"), label = case$what)
    expect_prompt(got, case$what)
    expect_equal(c_perform(peer_script_url("/hello"), pool = pool)$status, 200L)
  }
})
