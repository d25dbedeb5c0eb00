# hdrview and identview: files made byte by byte, real files built with the
# system's tools and cross-checked with readelf, hostile files.
suite_test(elf_test SOURCES elf_test.cpp LABELS elf)
