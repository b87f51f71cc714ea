# What the public interface costs above the routine it calls, on a kept-alive connection:
#
#   Rscript bench/overhead.R [n=5000] [rounds=7] [path=/hello.txt]
#
# One request is built once, on a pool of its own, and performed n times in a loop, by turns in
# two ways: `mv_perform(req)`, and the routine itself, `.Call(C_mv_perform_request, args)` with the
# routine's list made once beforehand, so that it leaves out everything the interface does per
# call. CPU time (user and system) per request is measured for each, in the same process, round
# after round, interleaved. Prints the median of each and their ratio: the interface should cost
# at most 1.10 times the routine. The requests go to the shared loopback nginx (MORVEL_NGINX_PORT).

args <- commandArgs(trailingOnly = TRUE)
opt <- list(n = "5000", rounds = "7", path = "/hello.txt")
for (a in args) {
  eq <- regexpr("=", a, fixed = TRUE)
  opt[[substring(a, 1L, eq - 1L)]] <- substring(a, eq + 1L)
}
port <- Sys.getenv("MORVEL_NGINX_PORT")
if (!nzchar(port)) stop("set MORVEL_NGINX_PORT (see bench/README.md)", call. = FALSE)
suppressMessages(library(morvel))
n <- as.integer(opt$n)
req <- mv_request(sprintf("http://127.0.0.1:%s%s", port, opt$path)) |> mv_pool(mv_pool_new())
stopifnot(mv_resp_status(mv_perform(req)) == 200L)
routine_args <- morvel:::mv_call_args(req)
routine <- morvel:::C_mv_perform_request

cpu_per_request <- function(f) {
  gc()
  t <- proc.time()
  for (i in seq_len(n)) f()
  t <- proc.time() - t
  1e6 * (t[["user.self"]] + t[["sys.self"]]) / n
}
ways <- list(
  routine = function() .Call(routine, routine_args),
  interface = function() mv_perform(req)
)
cpu <- matrix(NA_real_, as.integer(opt$rounds), length(ways), dimnames = list(NULL, names(ways)))
for (r in seq_len(nrow(cpu))) {
  for (w in names(ways)) cpu[r, w] <- cpu_per_request(ways[[w]])
}
med <- apply(cpu, 2, stats::median)
cat(sprintf("%-10s %8.1f us CPU per request (median of %d rounds of %d)\n", names(med), med,
            nrow(cpu), n), sep = "")
cat(sprintf("interface / routine: %.2f (target at most 1.10)\n", med[["interface"]] / med[["routine"]]))
