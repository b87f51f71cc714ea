# Makes a library in which httr2 has req_perform_parallel() with max_active, for the parallel
# rows; bench/driver.R starts it when a row that runs httr2 is selected. Does nothing when the
# library is ready already.
#
#   Rscript bench/httr2-lib.R <library>
#
# Debian's r-cran-httr2 (0.2.2 on bookworm) predates req_perform_parallel(), so httr2 comes from
# CRAN into <library>, a library of the bench's own: the machine's libraries are left as they
# are, and the R curl column keeps Debian's r-cran-curl. httr2 needs newer versions of some of
# what Debian has (curl, rlang, vctrs, ...), so every package in httr2's dependency closure whose
# usable copy is older than CRAN's goes into <library> too. Prints the library's httr2 version.

lib <- commandArgs(trailingOnly = TRUE)[1L]
if (is.na(lib)) stop("usage: Rscript bench/httr2-lib.R <library>", call. = FALSE)
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
.libPaths(c(lib, .libPaths()))

# A fresh process per check: a namespace loaded here would hide a newer copy installed later.
ready_fresh <- function() {
  code <- sprintf(
    '.libPaths(c(%s, .libPaths())); quit(status = !isTRUE(tryCatch("max_active" %%in%% names(formals(asNamespace("httr2")$req_perform_parallel)), error = function(e) FALSE)))',
    deparse(lib))
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = FALSE,
          stderr = FALSE) == 0L
}

if (!ready_fresh()) {
  repos <- getOption("repos")
  if (is.null(repos) || "@CRAN@" %in% repos) {
    stop("no CRAN mirror is set: set options(repos = c(CRAN = ...)) in an R profile", call. = FALSE)
  }
  db <- utils::available.packages(repos = repos)
  which <- c("Depends", "Imports", "LinkingTo")
  closure <- c("httr2", tools::package_dependencies("httr2", db = db, which = which,
                                                    recursive = TRUE)[["httr2"]])
  base <- rownames(utils::installed.packages(priority = "base"))
  closure <- setdiff(unique(closure), base)
  have <- utils::installed.packages(lib.loc = .libPaths())
  have <- have[!duplicated(have[, "Package"]), , drop = FALSE]   # the first copy is the one used
  stale <- vapply(closure, function(p) {
    if (!p %in% have[, "Package"]) return(TRUE)
    package_version(have[have[, "Package"] == p, "Version"][1L]) < package_version(db[p, "Version"])
  }, TRUE)
  todo <- closure[stale]
  message("httr2-lib: installing into ", lib, ": ", paste(todo, collapse = " "))
  # R curl builds against libcurl's headers, which Debian keeps in a -dev package.
  if ("curl" %in% todo && system2("pkg-config", c("--exists", "libcurl")) != 0L) {
    message("httr2-lib: installing libcurl4-openssl-dev")
    Sys.setenv(DEBIAN_FRONTEND = "noninteractive")
    system2("apt-get", c("update", "-qq"), stdout = FALSE)
    if (system2("apt-get", c("install", "-y", "-qq", "libcurl4-openssl-dev"), stdout = FALSE) != 0L) {
      stop("could not install libcurl4-openssl-dev, which R curl needs to build", call. = FALSE)
    }
  }
  Sys.setenv(MAKEFLAGS = Sys.getenv("MAKEFLAGS", "-j4"))
  utils::install.packages(todo, lib = lib, repos = repos, dependencies = FALSE, quiet = TRUE,
                          Ncpus = 4L)
  if (!ready_fresh()) stop("httr2 with req_perform_parallel(max_active) did not install into ", lib,
                           call. = FALSE)
}
cat(format(utils::packageVersion("httr2", lib.loc = lib)), "\n", sep = "")
