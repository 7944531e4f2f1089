select
    customer_id,
    order_id as latest_order_id,
    order_date as latest_order_date,
    status as latest_order_status,
    order_amount as latest_order_amount
from {{ ref('orders') }}
qualify row_number() over (
    partition by customer_id
    order by order_date desc, order_id desc
) = 1
