# The sizes the native kernels are built around, as src/kernel_limits.h
# names them (kCentreBlock here is centre_block), and the shapes that follow
# from them. test-native-limits.R checks them against that header, and the
# native tests place their cases on both sides of each limit and at it.
kernel_limits <- list(
  point_vecs = 2L,             # vectors of points per register tile
  tile_centres_avx2 = 6L,      # centres per register tile
  tile_centres_baseline = 4L,
  centre_block = 512L,         # centres whose roots and ranks are kept
  chunk_points = 128L,         # points per chunk past centre_block centres
  copy_doubles = 1024L,        # a point tile's copy of one column block
  partial_doubles = 1024L,     # a panel's accumulators between blocks
  min_panel = 4L,              # fewer tiles to a panel: one tile
  gather_dims = 128L,          # sums gathered for rows of this many or fewer
  gather_doubles = 1024L,      # ... whose k rows of sums fit this many
  short_dims = 4L,             # rows with a loop of their own (codes 2, 3)
  within_term_doubles = 1024L, # the within sums' terms of a group of points
  within_points = 8L,          # ... and the most points in a group
  filter_min_dims = 32L,       # code 2 takes the filter for rows of these
  filter_max_dims = 256L,
  filter_min_terms = 8192L,    # ... and k * p of at least this
  filter_points = 8L,
  filter_centres = 6L,
  candidates = 16L,
  block_rows = 16L             # block fit: rows per row block
)

# Points per register tile, and the longest rows of one column block
# (longer rows go in panels of blocks of that many columns), per copy.
tile_points <- c(avx2 = 4L, baseline = 2L) * kernel_limits$point_vecs
row_dims <- kernel_limits$copy_doubles %/% tile_points

# The most centres a panel of kernel_limits$min_panel tiles leaves room
# for (k + 1 vectors of points per tile), and the count from which a tile
# has no room at all and rows are read whole, per copy.
panel_centres <- kernel_limits$partial_doubles %/% (kernel_limits$min_panel * tile_points) - 1L
whole_row_centres <- kernel_limits$partial_doubles %/% tile_points

# The limits' names in src/kernel_limits.h: kCentreBlock for centre_block.
limit_constant <- function(name)
  paste0("k", gsub("(^|_)([a-z])", "\\U\\2", name, perl = TRUE))
