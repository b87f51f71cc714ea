tls_check <- function(tls, verify = TRUE) .Call(morvel:::C_mv_tls_check, tls, verify)

good_pin <- "sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="

test_that("the TLS backend is openssl", {
  expect_equal(.Call(morvel:::C_mv_tls_backend), "openssl")
})

test_that("an absent or non-list option set is not checked", {
  for (verify in list(TRUE, FALSE, NA)) {
    expect_null(tls_check(NULL, verify))
    expect_null(tls_check(c(revocation = TRUE), verify))
    expect_null(tls_check("pins", verify))
  }
})

test_that("options the backend honours pass", {
  expect_null(tls_check(list()))
  expect_null(tls_check(list(pins = good_pin, min_version = 13L, ca_file = "/ca.pem",
                             ca_extra = "/extra.pem", revocation = FALSE)))
  expect_null(tls_check(list(revocation = NULL, pins = NULL)))
})

test_that("revocation = TRUE is refused with a classed condition", {
  cond <- tryCatch(tls_check(list(revocation = TRUE)), error = function(e) e)
  expect_s3_class(cond, "mv_tls_unsupported_error")
  expect_s3_class(cond, "mv_tls_error")
  expect_equal(conditionMessage(cond), paste0(
    "revocation = TRUE is not supported by the openssl TLS backend; this backend has no CRL or ",
    "OCSP source, so the check would fail every chain rather than test revocation ",
    "(see ?morvel_tls)"))
  expect_equal(cond$code, 11L)
  expect_equal(cond$phase, "tls")
  expect_null(cond$url)
  # A later element of the same name overrides an earlier one.
  expect_null(tls_check(list(revocation = TRUE, revocation = FALSE)))
  expect_error(tls_check(list(revocation = FALSE, revocation = TRUE)),
               class = "mv_tls_unsupported_error")
})

test_that("pins need verification, whatever the verify flag's shape", {
  message <- paste0("`pins` with verify = FALSE is refused: a pin is checked in addition to ",
                    "certificate verification, never instead of it (see ?morvel_tls)")
  for (verify in list(FALSE, NA, NULL, "yes")) {
    expect_error(tls_check(list(pins = good_pin), verify), message, fixed = TRUE,
                 class = "mv_tls_unsupported_error")
  }
  expect_null(tls_check(list(pins = c(good_pin, good_pin)), TRUE))
})

test_that("a pin that is not a sha256 SPKI pin is refused by its position", {
  cases <- list(
    list(pins = c(good_pin, "sha1//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="), at = 2),
    list(pins = "sha256//not base64", at = 1),
    list(pins = c(good_pin, good_pin, "sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh=="),
         at = 3),
    list(pins = NA_character_, at = 1)
  )
  for (case in cases) {
    expect_error(tls_check(list(pins = case$pins)),
                 sprintf("`pins` element %d is not a sha256// SubjectPublicKeyInfo pin", case$at),
                 fixed = TRUE, class = "mv_tls_unsupported_error")
  }
})

test_that("unnamed lists, other names and wrong shapes are ignored", {
  expect_null(tls_check(list(TRUE, "nonsense")))
  expect_null(tls_check(list(revocation_check = TRUE, pin = "x")))
  # Wrong shapes: an empty pin vector, pins that are not strings.
  expect_null(tls_check(list(pins = character(0))))
  expect_null(tls_check(list(pins = 1:2)))
  expect_null(tls_check(list(ca_file = c("/a.pem", "/b.pem"), ca_extra = 1)))
})

test_that("any min_version value is read without an error of its own", {
  # This backend negotiates TLS 1.3, so the check cannot tell 12 from 13; what it shows is that
  # values outside 12 and 13, NA and coercible strings are taken quietly.
  for (v in list(11L, 14L, NA_integer_, 12, "13", list(13L))) {
    expect_null(tls_check(list(min_version = v)))
  }
})
