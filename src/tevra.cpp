// placeholder: the hardware layer arrives with its own change
