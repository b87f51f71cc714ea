redact_url <- function(x, extra = NULL) .Call(morvel:::C_mv_redact_url, x, extra)
redact_form <- function(x, extra = NULL) .Call(morvel:::C_mv_redact_form, x, extra)
secret_header <- function(x, extra = NULL) .Call(morvel:::C_mv_is_secret_header, x, extra)
secret_param <- function(x, extra = NULL) .Call(morvel:::C_mv_is_secret_param, x, extra)

test_that("secret header names match whole names in any case", {
  expect_equal(secret_header(c("Authorization", "COOKIE", "x-api-key", "X-Api-Keys",
                               "authorization2", NA, "", "Proxy-Authorization", "Set-Cookie",
                               "x-auth-token")),
               c(TRUE, TRUE, TRUE, FALSE, FALSE, NA, FALSE, TRUE, TRUE, TRUE))
  expect_equal(secret_header(c("Api-Key", "Private-Token", "X-Goog-Api-Key",
                               "X-Amz-Security-Token", "X-Csrf-Token")),
               c(TRUE, TRUE, TRUE, TRUE, FALSE))
  expect_equal(secret_header(c("X-Session", "x-other"), "x-session"), c(TRUE, FALSE))
  expect_equal(secret_header(character(0)), logical(0))
})

test_that("secret parameter names match whole names, percent-decoded too", {
  expect_equal(secret_param(c("pass%77ord", "pass%7word", "Token", "my_token", "tokens",
                              "access_token", "SIG", NA)),
               c(TRUE, FALSE, TRUE, FALSE, FALSE, TRUE, TRUE, NA))
  long <- paste0(strrep("a", 130), "%41")
  expect_false(secret_param(long))
  expect_true(secret_param(c("code"), c("state", "code")))
  expect_false(secret_header("code", NULL))
})

test_that("URLs lose their credentials and secret query values", {
  cases <- list(
    c("https://user:pw@example.test:8443/p?q=1&access_token=abc#frag",
      "https://example.test:8443/p?q=1&access_token=<redacted>#frag"),
    c("mailto:x?password=hunter2", "mailto:x?password=<redacted>"),
    c("/relative?secret=s", "/relative?secret=<redacted>"),
    c("http://a@b@host/", "http://host/"),
    c("x://host?token=t1#token=t2", "x://host?token=<redacted>#token=<redacted>"),
    c("my_scheme://user:pw@host/?token=t", "my_scheme://host/?token=<redacted>"),
    c("user:pw@127.0.0.1:3128", "127.0.0.1:3128"),
    c(" http://user:pw@host/", " http://host/"),
    c("http://user:a#pw@host/", "http://host/"),
    c("http://user:a?pw@host/?q=1", "http://host/?q=1"),
    c("https://app/cb#access_token=t&state=s", "https://app/cb#access_token=<redacted>&state=s"),
    c("http://h/?token[]=a&user[password]=b&user[name]=c",
      "http://h/?token[]=<redacted>&user[password]=<redacted>&user[name]=c"),
    c("http://h/?X-Amz-Signature=s&X-Amz-Credential=c&client_secret=x&key=k",
      "http://h/?X-Amz-Signature=<redacted>&X-Amz-Credential=<redacted>&client_secret=<redacted>&key=<redacted>"),
    c("http://host/path;password=x?a=1;Token=2&b", "http://host/path;password=x?a=1;Token=<redacted>&b"),
    c("", ""),
    c("http://u:pa/ss@host/x?y=1", "http://host/x?y=1"),
    c("http://host/?email=a@b.test", "http://host/?email=a@b.test")
  )
  for (case in cases) expect_equal(redact_url(case[[1]]), case[[2]], info = case[[1]])
  expect_equal(redact_url("http://h/?code=1&x=2", "code"), "http://h/?code=<redacted>&x=2")
  expect_identical(redact_url(NA_character_), NA_character_)
})

test_that("form bodies keep everything but secret values", {
  expect_equal(redact_form(""), "")
  expect_equal(redact_form("=x&token"), "=x&token")
  expect_equal(redact_form("a=1&password=p;b"), "a=1&password=<redacted>;b")
  expect_equal(redact_form("code=1&x=2", "code"), "code=<redacted>&x=2")
  expect_equal(redact_form("sig&Sig=1"), "sig&Sig=<redacted>")
})

test_that("results are UTF-8 and oversized inputs are redacted whole", {
  out <- redact_url("http://h/caf\u00e9?password=\u00e9")
  expect_equal(out, "http://h/caf\u00e9?password=<redacted>")
  expect_equal(Encoding(out), "UTF-8")
  latin1 <- iconv("http://h/caf\u00e9", "UTF-8", "latin1")
  Encoding(latin1) <- "latin1"
  expect_equal(redact_url(latin1), "http://h/caf\u00e9")
  big <- paste0("http://h/?token=", strrep("a", 2e6))
  expect_equal(redact_url(big), "<redacted>")
  expect_equal(redact_form(strrep("a", 2e6)), "<redacted>")
})

test_that("argument errors name the argument at fault", {
  expect_error(redact_url(c("a", "b")), "expected a single string", fixed = TRUE)
  expect_error(redact_url(1), "expected a single string", fixed = TRUE)
  expect_error(redact_form(NULL), "expected a single string", fixed = TRUE)
  expect_error(redact_url("x", 1), "expected a character vector", fixed = TRUE)
  expect_error(redact_form("x", c("a", NA)), "NA is not a valid name", fixed = TRUE)
  expect_error(secret_header(1), "names must be a character vector", fixed = TRUE)
  expect_error(secret_param(NULL), "names must be a character vector", fixed = TRUE)
  expect_error(secret_param("a", list("x")), "expected a character vector", fixed = TRUE)
  expect_error(secret_header("a", NA_character_), "NA is not a valid name", fixed = TRUE)
  expect_equal(secret_param("a", character(0)), FALSE)
})
