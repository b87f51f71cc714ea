# Request options that are checked when they are set.

test_that("TLS options the backend cannot honour are refused by the builder", {
  info <- mv_build_info()
  expect_type(info$tls_capabilities, "character")
  if (!"revocation" %in% info$tls_capabilities) {
    expect_error(mv_request("https://127.0.0.1/") |> mv_tls(revocation = TRUE),
                 class = "mv_tls_unsupported_error")
  }
  e <- expect_error(mv_request("https://127.0.0.1/") |> mv_verify(FALSE) |>
                      mv_tls(pins = "sha256//AAAA"),
                    class = "mv_tls_unsupported_error")
  expect_match(conditionMessage(e), "(see ?morvel_tls)", fixed = TRUE)
  req <- mv_request("https://127.0.0.1/") |> mv_tls(revocation = FALSE)
  expect_identical(req$tls, list(revocation = FALSE))
  expect_error(mv_request("https://127.0.0.1/") |> mv_tls(revocation = NA), "`revocation`")
})
