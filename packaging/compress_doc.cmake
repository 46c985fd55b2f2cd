# cmake [-DSCDOC=scdoc] -DGZIP=gzip -DINPUT=file -DOUTPUT=file.gz -P compress_doc.cmake
# Writes OUTPUT, INPUT compressed with gzip -9n (no name or time inside, so that every build makes
# the same bytes); with SCDOC, INPUT is a manual page source that scdoc renders first.
cmake_minimum_required(VERSION 3.25)
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
set(plain ${INPUT})
if(SCDOC)
  set(plain ${OUTPUT}.roff)
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${plain}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "scdoc could not render ${INPUT}")
  endif()
endif()
execute_process(COMMAND ${GZIP} -9n -c INPUT_FILE ${plain} OUTPUT_FILE ${OUTPUT}.tmp
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${plain}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
