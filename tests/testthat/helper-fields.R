# Names and values of query and form fields with their exact encoded form: every byte outside the
# unreserved set of RFC 3986 is %XX of its UTF-8, whatever the text looks like already.
encoding_cases <- data.frame(
  name = c("q", "p%41", "a+b", "frag#", "sp ace", "caf\u00e9", "k", "path", "eq="),
  value = c("100%25&admin=true", "p%41ss&role=admin", "1+1=2", "#top", "x y",
            "\u65e5\u672c", "-._~", "/a?b", "%"),
  encoded = c("q=100%2525%26admin%3Dtrue", "p%2541=p%2541ss%26role%3Dadmin", "a%2Bb=1%2B1%3D2",
              "frag%23=%23top", "sp%20ace=x%20y", "caf%C3%A9=%E6%97%A5%E6%9C%AC", "k=-._~",
              "path=%2Fa%3Fb", "eq%3D=%25"),
  stringsAsFactors = FALSE
)

# The cases as named arguments for mv_url_query() or mv_body_form().
encoding_fields <- function(cases = encoding_cases) {
  stats::setNames(as.list(cases$value), enc2utf8(cases$name))
}
