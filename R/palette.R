# Colours shared by the plot() methods.

# The eight colours of the Okabe-Ito palette after black, which stays for
# the centres and lines.
group_colours <- function() unname(palette.colors(9L, "Okabe-Ito")[-1L])
