import support_path  # noqa: F401  (appends the stand-ins to sys.path)
