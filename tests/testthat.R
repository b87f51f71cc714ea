library(testthat)
library(morvel)

test_check("morvel")
