# peiboard.1, made by help2man from the program's help: the page of peiboard --help,
# then a section COMMANDS with the help of each command (peiboard help COMMAND) as the
# program prints it. Run as a script:
#   cmake -DPEIBOARD=PROGRAM -DHELP2MAN=PATH -DVERSION=X.Y.Z -DOUTPUT=FILE -P man-page.cmake
# Made from the installed program at install time, so that the defaults the help shows
# (the image differential compares) are the installed ones.

function(program_help command out)
  execute_process(COMMAND ${PEIBOARD} help ${command} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PEIBOARD} help ${command} failed: ${status}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

program_help("" overview)
# The commands are the lines of "Subcommands:" in the overview, two spaces in.
string(REGEX REPLACE ".*\nSubcommands:\n" "" listing "${overview}")
string(REGEX MATCHALL "(^|\n)  [a-z]+ " commands "${listing}")

set(section "[COMMANDS]\n")
foreach(entry IN LISTS commands)
  string(STRIP "${entry}" command)
  program_help(${command} text)
  # The help as printed, kept in its lines: a backslash is roff's escape, and a line
  # starting with a period or an apostrophe would be a request.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(APPEND section ".SS \"peiboard ${command}\"\n.nf\n${text}.fi\n")
endforeach()

set(include ${OUTPUT}.include)
file(WRITE ${include} "${section}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --version-string=${VERSION}
          "--name=boots a simulated board with the board-support PEI module's own code" --include=${include}
          --output=${OUTPUT} ${PEIBOARD}
  RESULT_VARIABLE status)
file(REMOVE ${include})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${status}")
endif()
