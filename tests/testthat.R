library(testthat)
library(Olvara)

test_check("Olvara")
