"""Access to standard-library loggers by name."""

import logging


class LoggerManager:
    """Hands out the standard logger of a name; holds no state and configures nothing."""

    def get_logger(self, name: str) -> logging.Logger:
        logger = logging.getLogger(name)
        # Logger.warn emits a DeprecationWarning on 3.13; callers still use it, so alias it per logger.
        logger.warn = logger.warning
        return logger
