# Uploads read from disk: file bodies and multipart forms, checked by the scripted server's
# /form-parts and /need-length routes, which report what arrived (sizes and SHA-256 digests).

sha256_of_file <- function(path) {
  # The digest the server reports, computed here by coreutils' tool (skipped without it).
  tool <- Sys.which("sha256sum")
  if (!nzchar(tool)) testthat::skip("sha256sum is not available")
  sub(" .*$", "", system2(tool, shQuote(path), stdout = TRUE))
}

sha256_of_raw <- function(bytes) {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(bytes, path)
  sha256_of_file(path)
}

json_of <- function(resp) jsonlite::fromJSON(mv_resp_text(resp), simplifyVector = FALSE)

test_that("a multipart form with a large file and a field arrives whole, with its length", {
  skip_if_no_script_server()
  big <- tempfile(fileext = ".bin")
  on.exit(unlink(big))
  con <- file(big, "wb")
  for (i in 1:5) writeBin(as.raw(rep_len((i * 37 + 0:255) %% 256, 1048576)), con)
  close(con)
  note <- tempfile(fileext = ".csv")
  on.exit(unlink(note), add = TRUE)
  writeLines(c("a,b", "1,2"), note)

  req <- mv_request(peer_script_url("/form-parts")) |>
    mv_body_multipart(
      title = "caf\u00e9 numbers",
      skipped = NULL,
      data = mv_form_file(big),
      table = mv_form_file(note, name = "my \"table\".csv"),
      bytes = as.raw(c(0, 255, 10))
    )
  expect_output(print(req), "multipart form, 4 fields (2 files)", fixed = TRUE)
  got <- json_of(mv_perform(req))
  expect_false(got$chunked)
  parts <- got$parts
  expect_identical(vapply(parts, `[[`, "", "name"), c("title", "data", "table", "bytes"))
  expect_identical(parts[[1]]$size, nchar("caf\u00e9 numbers", type = "bytes"))
  expect_null(parts[[1]]$filename)
  expect_identical(parts[[2]]$size, 5L * 1048576L)
  expect_identical(parts[[2]]$sha256, sha256_of_file(big))
  expect_identical(parts[[2]]$filename, basename(big))
  expect_identical(parts[[2]]$type, "application/octet-stream")
  expect_identical(parts[[3]]$filename, "my %22table%22.csv")
  expect_identical(parts[[3]]$type, "text/csv")
  expect_identical(parts[[3]]$sha256, sha256_of_file(note))
  expect_identical(parts[[4]]$sha256, sha256_of_raw(as.raw(c(0, 255, 10))))
  # The Content-Length is the whole body: the parts plus their framing.
  expect_gt(got$content_length, 5 * 1048576 + file.size(note))

  # An empty form is a valid body of its own.
  got <- json_of(mv_perform(mv_request(peer_script_url("/form-parts")) |> mv_body_multipart()))
  expect_length(got$parts, 0L)
})

test_that("a boundary is never one that occurs in a value", {
  # A value that holds every boundary the next choice could make is impossible to build, so the
  # check is on the result: the chosen boundary is absent from every value.
  values <- lapply(1:20, function(i) paste(rep("morvel-", 50), collapse = ""))
  names(values) <- paste0("v", 1:20)
  req <- do.call(mv_body_multipart, c(list(mv_request("http://127.0.0.1/")), values))
  boundary <- sub("^multipart/form-data; boundary=", "", req$body_type)
  expect_match(boundary, "^morvel-[0-9a-f]+$")
  expect_false(any(grepl(boundary, unlist(values), fixed = TRUE)))
})

test_that("a file body reaches a server that requires a length, also through a 307 and a 308", {
  skip_if_no_script_server()
  path <- tempfile()
  on.exit(unlink(path))
  bytes <- as.raw(rep_len(c(1:255, 0), 300000))
  writeBin(bytes, path)
  target <- peer_script_url("/need-length")
  # A chunked body is what the route refuses.
  chunked <- mv_request(target) |> mv_body_function(local({
    sent <- FALSE
    function() if (sent) NULL else { sent <<- TRUE; bytes }
  }))
  expect_identical(mv_resp_status(mv_perform(chunked)), 411L)
  for (code in c(200L, 307L, 308L)) {
    url <- if (code == 200L) target else
      paste0(peer_script_url("/redirect"), peer_query(to = target, code = code))
    resp <- mv_request(url) |> mv_method("PUT") |> mv_body_file(path) |> mv_perform()
    expect_identical(mv_resp_status(resp), 200L, label = code)
    got <- json_of(resp)
    expect_identical(got$length, length(bytes), label = code)
    expect_identical(got$sha256, sha256_of_file(path), label = code)
  }
  # A multipart form is sent again after a 307 as well.
  url <- paste0(peer_script_url("/redirect"),
                peer_query(to = peer_script_url("/form-parts"), code = 307))
  got <- json_of(mv_request(url) |> mv_body_multipart(f = mv_form_file(path)) |> mv_perform())
  expect_identical(got$parts[[1]]$sha256, sha256_of_file(path))
})

test_that("file and form arguments are checked, and a vanished file names itself", {
  req <- mv_request("http://127.0.0.1:9/")
  cases <- list(
    list(quote(mv_body_multipart(req, "unnamed")), "named arguments"),
    list(quote(mv_body_multipart(req, a = 1:2)), "`a` is a integer"),
    list(quote(mv_body_multipart(req, a = c("x", "y"))), "`a` is not a single non-NA string"),
    list(quote(mv_body_multipart(req, a = NA_character_)), "`a` is not a single non-NA string"),
    list(quote(mv_form_file(tempfile())), "`path` must be an existing file"),
    list(quote(mv_form_file(tempdir())), "`path` must be an existing file"),
    list(quote(mv_form_file(test_path("test-api-uploads.R"), type = "a\r\nb")),
         "`type` must be a media type without CR or LF"),
    list(quote(mv_form_file(test_path("test-api-uploads.R"), name = 1)),
         "`name` must be a single non-NA string")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "mv_argument_error",
                 label = deparse(case[[1]]))
  }
  f <- mv_form_file(test_path("test-api-uploads.R"))
  expect_identical(f$type, "application/octet-stream")
  png <- tempfile(fileext = ".PNG")
  file.create(png)
  expect_identical(mv_form_file(png)$type, "image/png")
  unlink(png)

  skip_if_no_script_server()
  path <- tempfile()
  writeBin(as.raw(1:10), path)
  reqs <- list(
    mv_request(peer_script_url("/need-length")) |> mv_body_file(path),
    mv_request(peer_script_url("/form-parts")) |> mv_body_multipart(f = mv_form_file(path))
  )
  unlink(path)
  for (r in reqs) {
    err <- expect_error(mv_perform(r), class = "mv_io_error")
    expect_match(conditionMessage(err), "cannot open the file `", fixed = TRUE)
    expect_match(conditionMessage(err), basename(path), fixed = TRUE)
  }
})

test_that("over HTTP/2 a file body and a form carry their length and arrive whole", {
  skip_if_no_h2_script()
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(as.raw(((seq_len(3 * 65536 + 7) * 31) %% 257) %% 256), path)
  url <- peer_h2_script_url("/echo-body")
  resp <- mv_request(url) |> mv_http_version("required") |> mv_body_file(path) |> mv_perform()
  expect_identical(mv_resp_version(resp), "HTTP/2")
  expect_match(mv_resp_text(resp), sprintf("^length=%d\nsha256=%s\n", file.size(path),
                                           sha256_of_file(path)))
  # A stream holds the body while the upload may still be going on, and ends it itself.
  stream <- mv_stream_open(mv_request(url) |> mv_http_version("required") |> mv_body_file(path))
  expect_match(rawToChar(mv_stream_read(stream, 1e6)), sprintf("^length=%d\n", file.size(path)))
  mv_stream_close(stream)
  form <- mv_request(url) |> mv_http_version("required") |>
    mv_body_multipart(f = mv_form_file(path)) |> mv_perform()
  expect_match(mv_resp_text(form), "^length=[0-9]+\n")
  expect_gt(as.numeric(sub("^length=([0-9]+).*", "\\1", mv_resp_text(form))), file.size(path))
})

test_that("an upload shows a bar when asked or when large in an interactive session", {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(as.raw(rep_len(0:255, 300000)), path)
  small <- mv_request("http://127.0.0.1:9/") |> mv_body_file(path)
  expect_false(morvel:::upload_progress_wanted(small, NULL))
  expect_true(morvel:::upload_progress_wanted(small, TRUE))
  expect_false(morvel:::upload_progress_wanted(mv_request("http://127.0.0.1:9/") |>
                                                 mv_body_text("x"), TRUE))
  expect_false(morvel:::upload_progress_wanted(small, NULL, interactive = TRUE))
  big <- mv_request("http://127.0.0.1:9/") |>
    mv_body_multipart(a = mv_form_file(path), b = mv_form_file(path), c = mv_form_file(path),
                      d = mv_form_file(path))
  expect_true(morvel:::upload_progress_wanted(big, NULL, interactive = TRUE))
  expect_false(morvel:::upload_progress_wanted(big, NULL, interactive = FALSE))
  expect_false(morvel:::upload_progress_wanted(big, FALSE, interactive = TRUE))

  skip_if_no_script_server()
  req <- mv_request(peer_script_url("/need-length")) |> mv_body_file(path)
  old <- options(cli.progress_show_after = 0, cli.dynamic = FALSE, cli.progress_clear = FALSE)
  on.exit(options(old), add = TRUE)
  seen <- capture.output(resp <- mv_perform(req, progress = TRUE), type = "message")
  expect_identical(json_of(resp)$length, 300000L)
  expect_match(paste(seen, collapse = "\n"), "upload ", fixed = TRUE)
  expect_match(paste(seen, collapse = "\n"), "300 kB/300 kB", fixed = TRUE)
  # Without a bar nothing is written.
  expect_identical(capture.output(quiet <- mv_perform(req, progress = FALSE), type = "message"),
                   character(0))
  # A failing progress display never fails the upload.
  form <- mv_request(peer_script_url("/form-parts")) |> mv_body_multipart(f = mv_form_file(path))
  calls <- 0
  broken <- function(sent, total) {
    calls <<- calls + 1
    stop("the display broke")
  }
  seen <- capture.output(resp <- morvel:::perform_once(form, upload_progress = broken),
                         type = "message")
  expect_identical(json_of(resp)$parts[[1]]$size, 300000L)
  expect_gt(calls, 1)
  expect_match(paste(seen, collapse = "\n"), "the display broke", fixed = TRUE)
})
