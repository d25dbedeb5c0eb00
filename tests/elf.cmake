# hdrview and identview: files made byte by byte (value tables, hostile and
# truncated files), and real files built with the system's tools,
# cross-checked with readelf and run under valgrind.
suite_test(elf_test SOURCES elf_test.cpp LABELS elf)
# The real files include the system's own (/bin/ls, the 32-bit C
# library): these tests also carry the label files, and make check runs
# them once more as a normal user.
suite_test(elf_real_test SOURCES elf_real_test.cpp LABELS elf files)
