tour_title "bit_ops: nine bit manipulations of a, b and num"
tour_run $'3\n7\n12\n' bit_ops
tour_title "bit_toggle: a number and the same with bit 0 inverted"
tour_run $'5\n' bit_toggle
tour_run $'-2147483648\n' bit_toggle
