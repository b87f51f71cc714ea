# The content codings through the R interface: br and zstd bodies decode like gzip, under the same
# limits and with the same errors, when this build has them.

built_codings <- function() {
  strsplit(morvel::mv_build_info()$compression, ", ", fixed = TRUE)[[1]]
}

skip_unless_built <- function(coding) {
  if (!coding %in% built_codings()) testthat::skip(paste(coding, "is not built in"))
}

encoded_url <- function(coding, ...) {
  peer_script_url(paste0("/encoded", peer_query(coding = coding, ...)))
}

test_that("br and zstd bodies arrive decoded, whole or chunked, and are offered in Accept-Encoding", {
  skip_if_no_script_server()
  expected <- paste0(sprintf("line %d of encoded text\n", seq_len(300)), collapse = "")
  for (coding in c("br", "zstd")) {
    skip_unless_built(coding)
    for (chunked in c(0, 1)) {
      resp <- morvel::mv_perform(morvel::mv_request(encoded_url(coding, n = 300, chunked = chunked)))
      expect_identical(morvel::mv_resp_text(resp), expected, label = paste(coding, chunked))
      # The fields describe the decoded body, as for gzip.
      expect_identical(morvel::mv_resp_header(resp, "Content-Encoding"), NA_character_)
    }
    # Without decompression the body keeps its coding and its field.
    raw <- morvel::mv_perform(morvel::mv_decompress(morvel::mv_request(encoded_url(coding)), FALSE))
    expect_identical(morvel::mv_resp_header(raw, "Content-Encoding"), coding)
  }
  echoed <- morvel::mv_resp_text(morvel::mv_perform(morvel::mv_request(peer_script_url("/echo"))))
  head <- strsplit(echoed, "\r\n", fixed = TRUE)[[1]]
  expect_identical(grep("^Accept-Encoding:", head, value = TRUE), accept_encoding_field())
  expect_match(accept_encoding_field(), "^Accept-Encoding: gzip, br, zstd$")
})

test_that("damaged br and zstd bodies fail as gzip's do, and the limits hold for them", {
  skip_if_no_script_server()
  # A coding nobody decodes is named in the error.
  e <- expect_error(morvel::mv_perform(morvel::mv_request(encoded_url("compress"))),
                    class = "mv_body_decode_error")
  expect_identical(conditionMessage(e), "unsupported Content-Encoding: compress")
  for (coding in c("br", "zstd")) {
    skip_unless_built(coding)
    e <- expect_error(morvel::mv_perform(morvel::mv_request(encoded_url(paste0(coding, "-truncated")))),
                      class = "mv_body_decode_error")
    expect_identical(conditionMessage(e), "compressed body ended before the end of its stream")
    expect_identical(e$phase, "decode")
    req <- morvel::mv_max_response_bytes(morvel::mv_request(encoded_url(coding, n = 300)), 1000)
    e <- expect_error(morvel::mv_perform(req), class = "mv_body_limit_error")
    expect_match(conditionMessage(e), "decompressed body exceeds the configured limit of 1000 bytes")
  }
})
