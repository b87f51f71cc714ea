# Peak memory of a loop of whole bodies into memory, each result replacing the one before:
#
#   Rscript bench/memory-loop.R [n=12] [mib=100] [clients=morvel,curl]
#
# The bodies come from the shared loopback nginx (MORVEL_NGINX_PORT, MORVEL_NGINX_ROOT). The body
# file big<mib>.bin is created in the nginx root when it is not there yet (random bytes; the
# standard peers' own files are left alone). Every client runs in a fresh Rscript process of its
# own, so each peak is its own, and does `for (i in 1:n) r <- get()` with nothing else between
# the requests: no gc() of its own, as a user's loop would have none.
#
# Prints one line per client: the body size, the resident memory before the loop (VmRSS), the
# peak during it (VmHWM, reset just before the loop) above that baseline, and that peak in bodies.
# Only a peak well under 3 bodies shows that the bodies a loop has let go of are given back as
# it goes rather than when R happens to collect.

args <- commandArgs(trailingOnly = TRUE)
opt <- list(n = "12", mib = "100", clients = "morvel,curl", client = "")
for (a in args) {
  eq <- regexpr("=", a, fixed = TRUE)
  opt[[substring(a, 1L, eq - 1L)]] <- substring(a, eq + 1L)
}
n <- as.integer(opt$n)
mib <- as.numeric(opt$mib)
port <- Sys.getenv("MORVEL_NGINX_PORT")
root <- Sys.getenv("MORVEL_NGINX_ROOT")
if (!nzchar(port) || !nzchar(root)) stop("set MORVEL_NGINX_PORT and MORVEL_NGINX_ROOT (see bench/README.md)", call. = FALSE)
name <- sprintf("big%g.bin", mib)
url <- sprintf("http://127.0.0.1:%s/%s", port, name)

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

# ---- the parent: make the file, run each client in its own process, print the table ----

if (!nzchar(opt$client)) {
  path <- file.path(root, name)
  if (!file.exists(path)) {
    # Written beside it and renamed, so a concurrent reader never sees a short file.
    tmp <- paste0(path, ".part", Sys.getpid())
    rc <- system2("head", c("-c", format(mib * 2^20, scientific = FALSE), "/dev/urandom"),
                  stdout = tmp)
    if (rc != 0 || !file.rename(tmp, path)) stop("could not create ", path, call. = FALSE)
  }
  self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  cat(sprintf("%-7s %9s %12s %13s %7s\n", "client", "body MiB", "base MiB", "peak+ MiB",
              "bodies"))
  for (client in strsplit(opt$clients, ",", fixed = TRUE)[[1]]) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(self, paste0("client=", client), paste0("n=", n), paste0("mib=", mib)),
                   stdout = TRUE)
    cat(out, sep = "\n")
  }
  quit(status = 0)
}

# ---- one client ----

if (opt$client == "morvel") {
  suppressPackageStartupMessages(library(morvel))
  req <- mv_request(url) |> mv_max_response_bytes(2 * mib * 2^20)
  get <- function() mv_perform(req)
  body_len <- function(r) length(mv_resp_raw(r))
} else {
  suppressPackageStartupMessages(library(curl))
  h <- new_handle()
  get <- function() curl_fetch_memory(url, handle = h)
  body_len <- function(r) length(r$content)
}

# A first request, collected before the baseline, loads what each client loads lazily.
r <- get()
rm(r)
invisible(gc())
base_kb <- status_kb("VmRSS")
# Writing 5 resets VmHWM to the current resident size (Linux 4.0 and later).
reset <- tryCatch({
  writeLines("5", "/proc/self/clear_refs")
  TRUE
}, error = function(e) FALSE, warning = function(w) FALSE)
if (!reset) base_kb <- max(base_kb, status_kb("VmHWM"))
for (i in seq_len(n)) r <- get()
peak_kb <- status_kb("VmHWM") - base_kb
body_mib <- body_len(r) / 2^20
cat(sprintf("%-7s %9.1f %12.1f %13.1f %7.2f\n", opt$client, body_mib, base_kb / 1024,
            peak_kb / 1024, peak_kb / 1024 / body_mib))
