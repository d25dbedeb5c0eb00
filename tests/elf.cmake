# hdrview and identview: files made byte by byte (value tables, hostile and
# truncated files), and real files built with the system's tools,
# cross-checked with readelf and run under valgrind.
suite_test(elf_test SOURCES elf_test.cpp LABELS elf)
suite_test(elf_real_test SOURCES elf_real_test.cpp LABELS elf)
