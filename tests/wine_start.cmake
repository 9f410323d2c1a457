# Makes the Wine prefix once, before the tests that need it.
#
# Wine's helper processes outlive the program they started for by a few
# seconds and hold its standard output and error open meanwhile; so this, and
# every test that runs Wine, sends them to files rather than pipes, whose end
# would come only with those helpers.
set(ENV{WINEDEBUG} -all)
set(ENV{WINEPREFIX} ${PREFIX})
execute_process(COMMAND ${WINE} wineboot --init
  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
  COMMAND_ERROR_IS_FATAL ANY)
