# Ends the Wine server that wine_start.cmake kept for the test run, with the
# helper processes it still serves, and waits until it is gone.
set(ENV{WINEPREFIX} ${PREFIX})
set(quiet INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
execute_process(COMMAND ${WINESERVER} --kill ${quiet})
execute_process(COMMAND ${WINESERVER} --wait ${quiet})
