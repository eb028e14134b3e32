# Writes vantorell(1) in roff from the output of `vantorell --help`. A cross
# build runs it through its EMULATOR.
execute_process(COMMAND ${EMULATOR} ${VANTORELL} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
execute_process(COMMAND ${EMULATOR} ${VANTORELL} --version OUTPUT_VARIABLE version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vantorell --help failed")
endif()
string(REPLACE "vantorell " "" number "${version}")
# Escape roff: backslashes, and lines that start with a dot or a quote.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
string(REGEX REPLACE "^Usage: [^\n]*\n\n([^\n]*\n[^\n]*\n[^\n]*\n)\n" "" body "${help}")
string(REGEX MATCH "\n\n([^\n]*\n[^\n]*\n[^\n]*\n)\n" summary "${help}")
string(STRIP "${summary}" summary)
string(REPLACE "\n" " " summary "${summary}")
file(WRITE ${OUTPUT} ".TH VANTORELL 1 \"\" \"vantorell ${number}\" \"User Commands\"
.SH NAME
vantorell \\- encrypt and decrypt 24-bit BMP images
.SH SYNOPSIS
.B vantorell
.I COMMAND
[\\fIOPTIONS\\fR]
.SH DESCRIPTION
${summary}
.PP
.nf
${body}.fi
.SH SEE ALSO
The README of the Vantorell project.
")
