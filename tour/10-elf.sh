tour_title "hdrview: the ELF header and section table of one of the suite's programs"
tour_run '' hdrview "$BIN/bit_toggle"
tour_title "identview: the 16 identification bytes of a 32-bit and a 64-bit file"
tour_run '' identview "$BIN/identview"
tour_run '' identview /bin/ls
