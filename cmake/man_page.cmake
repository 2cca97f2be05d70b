# Writes speckwell.1.gz from the tool's --help and --version, with each
# command's own help as a COMMANDS section and the sections of SECTIONS and
# FILES (help2man's include format). Run as a script:
#   cmake -DTOOL=... -DHELP2MAN=... -DOUT=... -DSECTIONS=... -DFILES=... -P man_page.cmake
get_filename_component(work ${OUT} DIRECTORY)
set(include_file ${work}/speckwell.1.include)

# The commands are those --help lists, so the tool's command table alone
# decides which sections there are.
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed (${status})")
endif()
string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" listing "${help}")
string(REGEX MATCHALL "\n  [^ \n]+" commands "${listing}")
list(TRANSFORM commands STRIP)
if(NOT commands)
  message(FATAL_ERROR "${TOOL} --help lists no commands")
endif()

set(body "[DESCRIPTION]\nApplies the Speckwell plug-in to image files and frame sequences, loading\nand driving it as a compositing host does.\n\n[COMMANDS]\n")
foreach(command IN LISTS commands)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${command} --help failed (${status})")
  endif()
  # Preformatted roff: backslashes doubled, and no line may start with a dot or quote.
  string(REPLACE "\\" "\\\\" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND body ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
# The sections written by hand (frame numbers, environment, exit status,
# examples), then the files this build installs.
file(READ ${SECTIONS} sections)
file(READ ${FILES} files)
string(APPEND body "\n${sections}\n${files}")
file(WRITE ${include_file} "${body}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
                  --name "deterministic hue, lightness and saturation noise for 8-bit images"
                  --include ${include_file} --output ${work}/speckwell.1 ${TOOL}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${status})")
endif()
execute_process(COMMAND gzip -9nf ${work}/speckwell.1 RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of the man page failed (${status})")
endif()
