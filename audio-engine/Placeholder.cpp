namespace nuv {}
