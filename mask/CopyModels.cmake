# Copies the person segmentation models next to the program when scripts/fetch-model has
# fetched them; without them the program exits 3 at start.
foreach(name selfie_segmentation.tflite selfie_segmentation_landscape.tflite)
  if(EXISTS ${SRC}/${name})
    file(COPY ${SRC}/${name} DESTINATION ${DST})
  endif()
endforeach()
