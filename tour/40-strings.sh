tour_title "rot_check: is the second string a rotation of the first?"
tour_run $'10\n10\nabc\ncab\n' rot_check
tour_run $'10\n10\nabc\nab\n' rot_check
tour_title "rev_words: the words of a line in reverse order"
tour_run $'20\nab cd ef\n' rev_words
