# Makes the Wine prefix once, before the tests that need it, in the locale
# that the tests run Wine in.
#
# Wine's helper processes outlive the program they started for by a few
# seconds and hold its standard output and error open meanwhile; so this, and
# every test that runs Wine, sends them to files rather than pipes, whose end
# would come only with those helpers.
set(ENV{WINEDEBUG} -all)
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{LC_ALL} C.UTF-8)
execute_process(COMMAND ${WINE} wineboot --init
  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
  COMMAND_ERROR_IS_FATAL ANY)
# wineboot returns while the prefix's services still start; the tests begin
# once they have settled and the server is gone.
if(WINESERVER)
  execute_process(COMMAND ${WINESERVER} -w
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
endif()
