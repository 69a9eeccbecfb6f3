stelvo_module(NAME platform_errors)
