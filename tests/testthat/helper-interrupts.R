# Helpers of the interrupt tests (test-api-interrupts.R through the R interface,
# test-interrupts.R through the routines): SIGINT while a request waits, in each phase it can
# wait in. A wait on the network becomes mv_interrupted_error; an interrupt while R code of a
# callback runs stays R's own "interrupt" condition. Either way it must arrive promptly (the
# library polls in slices of at most 100 ms) and leave the pool usable.
#
# The latency from the signal to the condition is measured in every case. With
# MORVEL_SHOW_LATENCY=1 in the environment each one is printed.
#
# The connect and TLS cases need the stalling listeners of tools/peers/rel_stall.sh, found through
# MORVEL_PEERS_DIR (rel_backlog.port: a full accept queue, so a connect never completes;
# rel_silent.port: accepts and never writes, so a ClientHello is never answered).

skip_if_no_stall_peer <- function() {
  if (is.na(peer_port_file("rel_silent.port")) || is.na(peer_port_file("rel_backlog.port"))) {
    testthat::skip("the stalling listeners are not running (tools/peers/rel_stall.sh)")
  }
  invisible(TRUE)
}

stall_url <- function(kind, scheme = "http") {
  sprintf("%s://127.0.0.1:%d/", scheme, peer_port_file(paste0("rel_", kind, ".port")))
}

# Evaluates expr while a SIGINT arrives `delay` seconds after the start. A background shell writes
# the time (seconds since the epoch, from date(1)) to a file just before it sends the signal, and
# the handler notes when the condition arrived. The parentheses put the sleep in the background
# too: R appends "&" to the whole command, and a foreground sleep would make system() itself wait,
# with SIGINT ignored, and lose the signal.
# Returns list(condition, latency): the condition caught (an error, mv_error included, or an
# "interrupt"; NULL when expr returned) and the seconds from the signal to it.
under_interrupt <- function(expr, delay = 0.5) {
  stamp <- tempfile("sigint-")
  on.exit(unlink(stamp))
  system(sprintf("(sleep %s; date +%%s.%%N > '%s'; kill -INT %d)", delay, stamp, Sys.getpid()),
         wait = FALSE)
  arrived <- function(condition) list(condition = condition, at = as.numeric(Sys.time()))
  got <- tryCatch({
    expr
    arrived(NULL)
  }, error = arrived, interrupt = arrived)
  interrupted <- inherits(got$condition, c("interrupt", "mv_interrupted_error"))
  if (!interrupted) {
    # expr ended some other way before the signal: take the signal here, so that it cannot land
    # in a later test.
    tryCatch(Sys.sleep(delay + 5), interrupt = function(i) NULL)
  }
  sent <- if (file.exists(stamp)) as.numeric(readLines(stamp, warn = FALSE)) else NA_real_
  list(condition = got$condition, latency = got$at - sent)
}

show_latency <- function(what, latency) {
  if (nzchar(Sys.getenv("MORVEL_SHOW_LATENCY"))) {
    cat(sprintf("\ninterrupt latency, %s: %.1f ms\n", what, latency * 1000))
  }
}

# The promise is 100 ms (one wait slice); the measured values are a few milliseconds, since the
# signal also cuts the wait short. 300 ms leaves a loaded machine room to schedule the process
# while still failing a wait that runs on to its end before it looks.
interrupt_bound_s <- 0.3

expect_prompt <- function(got, what) {
  show_latency(what, got$latency)
  expect_false(is.na(got$latency), label = paste(what, "signal time"))
  expect_lt(got$latency, interrupt_bound_s, label = paste(what, "latency (s)"))
}
